#pragma once

// A data sink that keeps everything in memory, so the loop's tests touch no disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/store.hpp"

namespace quorvel::test {

/// Keeps the lines, documents and exports handed to it, in order. While `failure` is set,
/// appends and exports fail with it (documents are kept: their outcome is the test's to send).
struct memory_sink : data_sink {
  expected<void> append(std::string_view line) override {
    if (failure) return std::unexpected(*failure);
    lines.emplace_back(line);
    return {};
  }
  void hand(std::string document) override { documents.push_back(std::move(document)); }
  expected<std::string> log_text(const monitor&) const override {
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    return text;
  }
  expected<std::string> keep_export(export_kind kind, std::string_view content) override {
    if (failure) return std::unexpected(*failure);
    exports.emplace_back(content);
    return "memory-" + std::to_string(exports.size()) +
           (kind == export_kind::log ? ".log" : ".csv");
  }

  std::vector<std::string> lines;
  std::vector<std::string> documents;
  std::vector<std::string> exports;
  std::optional<error> failure;
};

}  // namespace quorvel::test
