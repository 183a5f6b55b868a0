#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_input.hpp"
#include "input.hpp"

namespace quorvel {
namespace {

using kind = console_record::kind;

console_record down(char16_t unit, std::uint16_t repeat = 1) {
  return {kind::key, true, unit, repeat, 0};
}
console_record up(char16_t unit) {
  return {kind::key, false, unit, 1, 0};
}
console_record vk(std::uint16_t code, bool pressed = true) {
  return {kind::key, pressed, 0, 1, code};
}
console_record resize_record() {
  return {kind::resize, false, 0, 1, 0};
}
console_record focus_record() {
  return {kind::other, false, 0, 1, 0};
}

struct translation_case {
  const char* name;
  std::vector<std::vector<console_record>> batches;
  std::string bytes;
  bool resized;
};

TEST(console_decoder, turns_records_into_terminal_bytes) {
  const translation_case cases[] = {
      {"letters, releases ignored", {{down('q'), up('q'), down('s'), up('s')}}, "qs", false},
      {"VT input: the up arrow as its sequence",
       {{down(0x1b), down('['), down('A')}},
       "\x1b[A",
       false},
      {"Ctrl+C as its control character", {{down(0x03)}}, "\x03", false},
      {"a repeated key", {{down('j', 3)}}, "jjj", false},
      {"a repeat count of zero still types once", {{down('j', 0)}}, "j", false},
      {"non-ASCII in the Basic Multilingual Plane", {{down(u'é'), down(u'€')}}, "é€", false},
      {"a surrogate pair", {{down(0xD83D), down(0xDE00)}}, "\U0001F600", false},
      {"a surrogate pair split over two reads",
       {{down(0xD83D)}, {down(0xDE00)}},
       "\U0001F600",
       false},
      {"a lone low surrogate", {{down(0xDE00), down('a')}}, "\uFFFDa", false},
      {"a high surrogate without its partner", {{down(0xD83D), down('a')}}, "\uFFFDa", false},
      {"two high surrogates, then a low one",
       {{down(0xD83D), down(0xD83D), down(0xDE00)}},
       "\uFFFD\U0001F600",
       false},
      {"classic input: arrow and page keys by virtual key",
       {{vk(0x26), vk(0x28), vk(0x21), vk(0x22)}},
       "\x1b[A\x1b[B\x1b[5~\x1b[6~",
       false},
      {"classic input: keys without a unit or a name carry nothing",
       {{vk(0x10), vk(0x11), vk(0x70)}},
       "",
       false},
      {"classic input: a released arrow carries nothing", {{vk(0x26, false)}}, "", false},
      {"a named key ends a waiting surrogate", {{down(0xD83D), vk(0x26)}}, "\uFFFD\x1b[A", false},
      {"a buffer-size record is a resize", {{down('a'), resize_record(), down('b')}}, "ab", true},
      {"focus and menu records carry nothing", {{focus_record()}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_decoder d;
    console_input in;
    for (const auto& batch : c.batches)
      for (const console_record& r : batch)
        d.take(r, in);
    EXPECT_EQ(in.bytes, c.bytes);
    EXPECT_EQ(in.resized, c.resized);
  }
}

// The point of the translation: the session's decoder reads console keys as terminal keys.
TEST(console_decoder, feeds_the_terminal_decoder) {
  console_decoder d;
  console_input in;
  for (console_record r : {down(0x1b), down('['), down('B'), vk(0x22), down(0x03), down('q')})
    d.take(r, in);
  input_decoder keys;
  auto got = keys.feed(in.bytes, steady_time{});
  std::vector<key> want{{key::kind::down, 0},
                        {key::kind::page_down, 0},
                        {key::kind::ctrl_c, 0},
                        {key::kind::character, U'q'}};
  EXPECT_EQ(got, want);
}

struct mode_case {
  const char* name;
  console_modes found;
  vt_input keys;
  console_modes full_screen;
  console_modes restored;
};

// 0x1F7 and 0x3 are what a classic console window reports by default: line editing, echo,
// Ctrl+C processing, mouse, insert and QuickEdit on (with the extended-flags bit), and output
// processed with wrapping at the end of a line.
TEST(console_modes, clear_quick_edit_and_give_the_found_modes_back) {
  const mode_case cases[] = {
      {"classic console defaults, VT input",
       {0x1F7, 0x3},
       vt_input::yes,
       {0x288, 0xD},
       {0x1F7, 0x3}},
      {"classic console defaults, virtual keys",
       {0x1F7, 0x3},
       vt_input::no,
       {0x88, 0xD},
       {0x1F7, 0x3}},
      {"Windows Terminal: VT output already on",
       {0x1F7, 0x7},
       vt_input::yes,
       {0x288, 0xD},
       {0x1F7, 0x7}},
      {"QuickEdit and insert reported without the extended-flags bit",
       {0x67, 0x3},
       vt_input::yes,
       {0x288, 0xD},
       {0xE7, 0x3}},
      {"QuickEdit off from the start", {0x87, 0x3}, vt_input::yes, {0x288, 0xD}, {0x87, 0x3}},
      {"other output bits are kept", {0x1F7, 0x13}, vt_input::yes, {0x288, 0x1D}, {0x1F7, 0x13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_modes raw = full_screen_modes(c.found, c.keys);
    EXPECT_EQ(raw.in, c.full_screen.in);
    EXPECT_EQ(raw.out, c.full_screen.out);
    EXPECT_EQ(raw.in & (console_mode::quick_edit | console_mode::insert), 0u);
    EXPECT_NE(raw.in & console_mode::extended_flags, 0u);
    EXPECT_EQ(raw.out & console_mode::wrap_at_eol, 0u);
    console_modes back = restored_modes(c.found);
    EXPECT_EQ(back.in, c.restored.in);
    EXPECT_EQ(back.out, c.restored.out);
  }
}

}  // namespace
}  // namespace quorvel
