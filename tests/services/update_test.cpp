// Versions, signatures and the self-update against a real HTTP server on 127.0.0.1, with a key
// pair made at test time and real files and processes in temporary folders.

#include <arpa/inet.h>
#include <gcrypt.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fetch.hpp"
#include "platform/process.hpp"
#include "services/signature.hpp"
#include "services/update.hpp"
#include "support/http_service.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::http_server;

/// A temporary folder, removed with everything in it.
class temp_dir {
 public:
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and the
  // pointer it returns refers to that buffer. Assigning it to path_ copies the text before the
  // buffer goes away.
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-svc-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps remove_all from throwing on a file system error; an exception
  // leaving a destructor would end the whole test run. A folder that cannot be removed is left
  // behind silently.
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// mode is set. This matters for scripts that are started next: Linux refuses to execute a file
// still open for writing. Setting the mode explicitly also makes it independent of the umask.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A file that is missing or cannot be opened reads as an empty string, so comparing the result
// with non-empty text also checks that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Full paths of the entries whose names begin with ".quorvel-". The executable "quorvel" and its
// set-aside copy "quorvel.quorvel-old" do not match, as the prefix has to be at the very start of
// the name.
std::vector<std::string> staged_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quorvel-")) names.push_back(e.path().string());
  return names;
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. Byte
// 0xAF gives index 10 and then 15, written "af" or "AF".
std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Finds the sublist that starts with the token and takes its element 1, since element 0 is the
// token itself. The data pointer refers into that sublist, so the bytes are copied before the
// release. A token that is not found gives an empty string, and releasing a null expression does
// nothing.
std::string sexp_bytes(gcry_sexp_t list, const char* token) {
  gcry_sexp_t part = gcry_sexp_find_token(list, token, 0);
  size_t n = 0;
  const char* data = part ? gcry_sexp_nth_data(part, 1, &n) : nullptr;
  std::string bytes = data ? std::string(data, n) : std::string();
  gcry_sexp_release(part);
  return bytes;
}

/// An Ed25519 key pair made by libgcrypt for this test run.
class signer {
 public:
  // Key generation returns one expression with both halves of the pair. It is kept whole in key_
  // because sign needs the private half, while the public point "q" is read out once as hex, the
  // form that verify and valid take.
  signer() {
    (void)sha256_hex("");  // the library's one-time initialisation
    gcry_sexp_t params = nullptr;
    gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
    gcry_pk_genkey(&key_, params);
    gcry_sexp_release(params);
    gcry_sexp_t pub = gcry_sexp_find_token(key_, "public-key", 0);
    public_hex_ = hex(sexp_bytes(pub, "q"));
    gcry_sexp_release(pub);
  }
  ~signer() { gcry_sexp_release(key_); }
  const std::string& public_hex() const { return public_hex_; }
  /// Hex of R || S over `message`.
  std::string sign(std::string_view message) const {
    // %b takes a length and a pointer, so the message may hold any bytes, zeros included. R and S
    // are 32 bytes each; joined they make 64 bytes, or 128 hex digits, which is the length the
    // signature cases count from.
    gcry_sexp_t data = nullptr, sig = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    int(message.size()), message.data());
    gcry_pk_sign(&sig, data, key_);
    std::string text = hex(sexp_bytes(sig, "r") + sexp_bytes(sig, "s"));
    gcry_sexp_release(data);
    gcry_sexp_release(sig);
    return text;
  }

 private:
  gcry_sexp_t key_ = nullptr;
  std::string public_hex_;
};

// Made on the first call and then shared for the rest of the process, so releases signed in one
// place verify against the public key fetched in another. Tests that need a wrong key make their
// own signer.
const signer& test_key() {
  static const signer key;
  return key;
}

/// A release of `version` for this platform's asset with the given bytes, signed by `key`.
release signed_release(const std::string& version, std::string_view bytes,
                       const signer& key = test_key()) {
  // The entry needs its hash before signing, because the signed text is the version, the asset
  // name and the hash in hex, separated by single spaces. The signature therefore starts out empty
  // and is filled in on the next line.
  release r{version, {{std::string(asset_name()), {sha256_hex(bytes), ""}}}};
  r.Files.begin()->second.Signature = key.sign(signed_message(r));
  return r;
}

/// The manifest text of `r`, its member names capitalised or all in lower case.
std::string manifest_json(const release& r, bool lower_case = false) {
  // Changes the first letter alone: "Hash" becomes "hash". The file names used as keys below do
  // not pass through here, as they are data and keep their case.
  auto name = [&](std::string n) {
    if (lower_case) n[0] = char(std::tolower(n[0]));
    return n;
  };
  // Starting from an explicit object makes a release without files come out as {} rather than
  // null.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [file, a] : r.Files)
    files[file] = {{name("Hash"), a.Hash}, {name("Signature"), a.Signature}};
  return nlohmann::json{{name("Version"), r.Version}, {name("Files"), files}}.dump();
}

/// `r` with its one entry filed under another name.
release renamed(release r, const std::string& file) {
  // Map keys are const, so the node is taken out, given its new key and put back. The signature is
  // carried over unchanged and still covers the old name. The map must not be empty, since begin()
  // is extracted.
  auto node = r.Files.extract(r.Files.begin());
  node.key() = file;
  r.Files.insert(std::move(node));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Version texts

TEST(versions, validity_and_order) {
  // Each row states how the first text compares with the second. The invalid rows cover a prefix
  // letter, leading zeros, trailing characters and too many parts. The row with the 30-digit major
  // number is there because such a value does not fit a 64-bit integer, yet must still sort above
  // 99.0.
  enum class is { invalid, newer, older, equal };
  struct {
    const char* a;
    const char* b;
    is want;
  } cases[] = {
      {"v0.1.3", "0.1.2", is::invalid},
      {"0.1.03", "0.1.2", is::invalid},
      {"0.1.3rc1", "0.1.2", is::invalid},
      {"", "0.1.2", is::invalid},
      {"0.1.3 ", "0.1.2", is::invalid},
      {"0.1.2.3", "0.1.2", is::invalid},
      {"0.2RC1", "0.1.2", is::invalid},
      {"0.2rc01", "0.1.2", is::invalid},
      {"1rc1", "0.1.2", is::invalid},
      {"01", "0.1.2", is::invalid},
      {"-0.1.3", "0.1.2", is::invalid},
      {"0.2rc1", "0.1.2", is::newer},
      {"0.2", "0.1.2", is::newer},
      {"1", "0.1.2", is::newer},
      {"0.1.3-beta", "0.1.2", is::newer},
      {"0.1.10", "0.1.9", is::newer},
      {"0.1rc1", "0.1.2", is::older},
      {"0.1.1", "0.1.2", is::older},
      {"0.1.2-beta", "0.1.2", is::equal},
      {"0.1.2-", "0.1.2", is::equal},
      {"0", "0.0.0", is::equal},
      {"0.20", "0.20.0", is::equal},
      // From minor 21 on, N.N has no patch, and an absent patch sorts below 0.
      {"0.21", "0.21.0", is::older},
      {"0.2rc1", "0.2", is::older},
      {"0.2rc", "0.2rc1", is::older},
      {"0.2rc10", "0.2rc9", is::newer},
      {"0.2rc1", "0.2beta9", is::newer},
      {"123456789012345678901234567890.0", "99.0", is::newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // An empty result means an invalid version and is checked before the value is read. Otherwise
    // just the sign counts: above zero is newer, below zero is older.
    auto order = compare_versions(c.a, c.b);
    is got = !order ? is::invalid : *order > 0 ? is::newer : *order < 0 ? is::older : is::equal;
    EXPECT_EQ(got, c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures

TEST(verify, rfc8032_vectors) {
  std::ifstream in(QUORVEL_TESTDATA "/rfc8032_ed25519.json");
  auto vectors = nlohmann::json::parse(in);
  for (const auto& t : vectors["tests"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    // The message is decoded to raw bytes first, while verify takes the key and the signature as
    // hex text and decodes them itself.
    std::string message = decode_hex_prefix(t["message"].get<std::string>());
    EXPECT_TRUE(
        verify(t["public_key"].get<std::string>(), message, t["signature"].get<std::string>()));
  }
  // Guards against a vector file without tests, for which the loop above would run zero times and
  // the test would pass without checking anything.
  EXPECT_FALSE(vectors["tests"].empty());
}

// The vectors are grouped by public key, and a result other than "valid" has to be refused. The
// tcId in the trace identifies the failing vector in the JSON file.
TEST(verify, wycheproof_vectors) {
  std::ifstream in(QUORVEL_TESTDATA "/wycheproof/ed25519_test.json");
  auto vectors = nlohmann::json::parse(in);
  for (const auto& group : vectors["testGroups"]) {
    std::string key = group["publicKey"]["pk"];
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      std::string message = decode_hex_prefix(t["msg"].get<std::string>());
      EXPECT_EQ(verify(key, message, t["sig"].get<std::string>()), t["result"] == "valid");
    }
  }
}

// The release stays the same in each row and just its signature text changes, so a refusal can be
// put down to the signature. The row for the Windows asset computes its expected value, because
// that same signature would be the right one on a build whose asset has that name.
TEST(valid, signature_forms) {
  const release good = signed_release("0.1.3", "build");
  const std::string& sig = good.Files.begin()->second.Signature;
  // The 32 raw bytes behind the 64 hex digits of the hash. A signature over these must fail, which
  // pins down that the signed text carries the hash in hex.
  const std::string digest = decode_hex_prefix(good.Files.begin()->second.Hash);
  const std::string prefix = "0.1.3 " + std::string(asset_name()) + " ";
  // A second, unrelated pair: its signature is well formed and over the right text, so nothing but
  // the key can make it fail.
  signer other;
  struct {
    const char* name;
    std::string signature;
    bool want;
  } cases[] = {
      {"as made", sig, true},
      {"upper-case hex", hex(decode_hex_prefix(sig), true), true},
      {"126 digits", sig.substr(0, 126), false},
      {"130 digits", sig + "00", false},
      // Decoding stops at the first non-hex character; the 64 bytes before it are the signature.
      {"junk after 128 digits", sig + "zz", true},
      {"over the decoded digest", test_key().sign(prefix + digest), false},
      {"over the text and a line end", test_key().sign(signed_message(good) + "\n"), false},
      {"by another key", other.sign(signed_message(good)), false},
      {"for the Windows asset",
       test_key().sign("0.1.3 quorvel-windows-amd64.exe " + good.Files.begin()->second.Hash),
       asset_name() == "quorvel-windows-amd64.exe"},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release r = good;
    r.Files.begin()->second.Signature = c.signature;
    EXPECT_EQ(valid(r, test_key().public_hex()), c.want);
  }
}

TEST(valid, needs_a_newer_version_and_the_platforms_entry) {
  EXPECT_TRUE(valid(signed_release("0.1.3", "b"), test_key().public_hex(), "0.1.2"));
  // The signature is genuine, but "0.1.2-beta" compares equal to "0.1.2", and an equal version is
  // no update.
  EXPECT_FALSE(valid(signed_release("0.1.2-beta", "b"), test_key().public_hex(), "0.1.2"));
  EXPECT_FALSE(valid(signed_release("0.1.1", "b"), test_key().public_hex(), "0.1.2"));
  // An empty public key makes a properly signed release invalid; it does not switch the check off.
  EXPECT_FALSE(valid(signed_release("0.1.3", "b"), "", "0.1.2"));
  EXPECT_FALSE(valid(renamed(signed_release("0.1.3", "b"), "quorvel-plan9-mips"),
                     test_key().public_hex(), "0.1.2"));
}

// ---------------------------------------------------------------------------------------------
// available

std::string own_image() {
  // On Linux /proc/self/exe leads to the binary of the running process, whatever path it was
  // started by. Its bytes allow a release to be made whose hash is that of this very test program.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(available, manifest_outcomes) {
  // These cases assume the build's own version is the default one.
  ASSERT_STREQ(config::version, "0.1.2");
  const std::string key = test_key().public_hex();
  release newer = signed_release("0.1.3", "b");
  // Member names in the manifest may differ in case, but the asset name may not; this upper-case
  // copy serves the row that checks it.
  std::string upper_asset(asset_name());
  for (char& c : upper_asset)
    c = char(std::toupper(c));
  // An empty error together with an empty version means success with nothing to offer. That is the
  // outcome for the running version, which needs no signature, and for a build identical to the
  // running one. The oversized body is all spaces, which is not JSON either, so its error also
  // shows that the size is checked before parsing.
  struct {
    const char* name;
    int status;
    std::string body;
    const char* error;
    const char* version;
  } cases[] = {
      {"newer and signed", 200, manifest_json(newer), "", "0.1.3"},
      {"names in lower case", 200, manifest_json(newer, true), "", "0.1.3"},
      {"running version, unsigned", 200, R"({"Version":"0.1.2"})", "", ""},
      // A build that calls itself 0.1.2 offered as 0.1.3 is not offered to itself.
      {"the running executable", 200, manifest_json(signed_release("0.1.3", own_image())), "", ""},
      {"a build one byte apart", 200, manifest_json(signed_release("0.1.3", own_image() + "x")), "",
       "0.1.3"},
      {"equal after the cut", 200, manifest_json(signed_release("0.1.2-beta", "b")),
       "invalid or older update", ""},
      {"older", 200, manifest_json(signed_release("0.1.1", "b")), "invalid or older update", ""},
      {"invalid version", 200, manifest_json(signed_release("v0.1.3", "b")),
       "invalid or older update", ""},
      {"no version", 200, R"({"Files":{}})", "invalid or older update", ""},
      {"entry name in other case", 200, manifest_json(renamed(newer, upper_asset)),
       "invalid or older update", ""},
      {"bad signature", 200, manifest_json(signed_release("0.1.3", "b", signer())),
       "invalid or older update", ""},
      {"version as a number", 200, R"({"Version":3})", "invalid manifest", ""},
      {"entry not an object", 200, R"({"Version":"0.1.3","Files":{"x":"y"}})", "invalid manifest",
       ""},
      {"not JSON", 200, "<html>", "invalid JSON", ""},
      {"missing", 404, "", "HTTP 404", ""},
      {"too large", 200, std::string(16385, ' '), "response too large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so that no answer from an earlier row can be served again.
    http_server server;
    server.serve("/bin/latest.json", c.status, c.body);
    auto got = available(server.url(), key);
    EXPECT_EQ(error_of(got), c.error);
    // The version can be read just when there is a value; the error check above has already
    // reported an unexpected failure, and the loop goes on to the next row.
    if (got) {
      EXPECT_EQ(got->Version, c.version);
    }
  }
}

// Checks presence alone: "00" is one byte and could not be an Ed25519 key, yet it counts as
// configured. Leaving out either the URL or the key turns updates off.
TEST(updates, configured_only_with_url_and_key) {
  EXPECT_TRUE(updates_configured("https://example.invalid", "00"));
  EXPECT_FALSE(updates_configured("", "00"));
  EXPECT_FALSE(updates_configured("https://example.invalid", ""));
}

TEST(valid, takes_only_the_build_named_for_this_platform) {
#if defined(__linux__) && defined(__x86_64__)
  constexpr bool linux_amd64 = true;
#else
  constexpr bool linux_amd64 = false;
#endif
  // Each release offers one build under this name, signed for that name.
  const struct {
    const char* file;
    bool taken;
  } cases[] = {
      {"quorvel-linux-amd64", linux_amd64},
      {"quorvel-windows-amd64.exe", false},
      {"quorvel-linux-amd64.exe", false},
      {"Quorvel-linux-amd64", false},
      {"quorvel-linux-amd64 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The signature is made for the listed name itself and so fits its entry. A refusal then comes
    // from the name not being this platform's, including names that differ just by case, a suffix
    // or a trailing space.
    release r{"0.1.3", {{c.file, {sha256_hex("b"), ""}}}};
    r.Files.begin()->second.Signature = test_key().sign(signed_message(r, c.file));
    EXPECT_EQ(valid(r, test_key().public_hex(), "0.1.2"), c.taken);
  }
}

// ---------------------------------------------------------------------------------------------
// stage

class stage_test : public ::testing::Test {
 protected:
  void SetUp() override { write_file(exe(), "#!/bin/sh\n", fs::perms(0755)); }
  std::string exe() const { return (dir.path() / "quorvel").string(); }
  // Puts the bytes at the address stage downloads from. A test that does not call this gets HTTP
  // 404 from the server.
  void offer(std::string bytes) {
    server.serve("/bin/" + std::string(asset_name()), 200, std::move(bytes));
  }
  expected<std::string> run(const release& r) {
    return stage(r, server.url(), test_key().public_hex(), exe());
  }

  // GoogleTest builds a new fixture for each test, so the folder and the server start out fresh
  // and no staged file carries over.
  temp_dir dir;
  http_server server;
};

TEST_F(stage_test, writes_the_verified_download_beside_the_executable) {
  const std::string bytes = "#!/bin/sh\necho new\n";
  offer(bytes);
  auto path = run(signed_release("0.1.3", bytes));
  ASSERT_TRUE(path) << path.error().text;
  // The staged file has to be in the executable's folder because restart later moves it in with a
  // rename, which does not work across file systems.
  EXPECT_EQ(fs::path(*path).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with(".quorvel-"));
  EXPECT_EQ(read_file(*path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits: a
  // regular file's 0100755 becomes 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(staged_files(dir.path()).size(), 1u);
}

TEST_F(stage_test, download_size_limit) {
  // Checks both sides of the limit: exactly k_download_limit bytes pass and one more is refused.
  // Each body is hashed and signed correctly, so size is the one reason left for a refusal.
  for (size_t size : {k_download_limit, k_download_limit + 1}) {
    SCOPED_TRACE(size);
    http_server sized;
    std::string bytes(size, 'q');
    sized.serve("/bin/" + std::string(asset_name()), 200, bytes);
    auto path = stage(signed_release("0.1.3", bytes), sized.url(), test_key().public_hex(), exe());
    EXPECT_EQ(error_of(path), size == k_download_limit ? "" : "response too large");
    if (path) {
      EXPECT_EQ(fs::file_size(*path), k_download_limit);
      // The accepted file is removed here so that the check after the loop sees just what the
      // refused download may have left.
      fs::remove(*path);
    }
  }
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

TEST_F(stage_test, refusals_leave_nothing_behind) {
  const std::string bytes = "new build";
  // The same digest as that of the offered bytes, but in upper-case hex, and signed in that form.
  release upper{
      "0.1.3",
      {{std::string(asset_name()), {hex(decode_hex_prefix(sha256_hex(bytes)), true), ""}}}};
  upper.Files.begin()->second.Signature = test_key().sign(signed_message(upper));
  // Shows that the signature itself holds, so the mismatch expected below can come from nothing
  // but the comparison of the hash text.
  ASSERT_TRUE(valid(upper, test_key().public_hex()));
  struct {
    const char* name;
    release offer;
    const char* error;
  } cases[] = {
      // The signature covers the hash text as written; only the lower-case form can match.
      {"upper-case hash", upper, "checksum mismatch"},
      {"other bytes", signed_release("0.1.3", "old build"), "checksum mismatch"},
      {"not newer", signed_release("0.1.2", bytes), "invalid signature"},
      {"unsigned", release{"0.1.3", {{std::string(asset_name()), {sha256_hex(bytes), ""}}}},
       "invalid signature"},
  };
  // One body serves all rows. The "not newer" row is signed correctly and hashes to these bytes,
  // but still ends in "invalid signature", as stage reports a version that is not newer with the
  // same text.
  offer(bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(run(c.offer)), c.error);
  }
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

// Nothing is offered, so the server answers 404, and stage has to pass that text on unchanged.
TEST_F(stage_test, download_failure_is_the_fetch_error) {
  auto got = run(signed_release("0.1.3", "x"));
  EXPECT_EQ(error_of(got), "HTTP 404");
}

TEST_F(stage_test, write_failure_removes_the_file) {
  const std::string bytes(8192, 'w');
  offer(bytes);
  // A file size limit makes writing fail even for root; the signal would end the test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Copied from the old limit to keep the hard limit as it was. Lowering just the soft limit lets
  // an unprivileged process raise it again afterwards. With 1024 bytes allowed, the 8192-byte
  // build fails part way through.
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto got = run(signed_release("0.1.3", bytes));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler belong to the whole process, so both are restored before the first ASSERT,
  // which would return from the test and leave them changed for later ones.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("write " + dir.path().string() + "/.quorvel-"))
      << got.error().text;
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

// The folder "missing" is never made, so the file cannot be created in it. Unlike a read-only
// folder, this stops root as well.
TEST_F(stage_test, folder_that_cannot_take_the_file) {
  offer("x");
  auto got = stage(signed_release("0.1.3", "x"), server.url(), test_key().public_hex(),
                   (dir.path() / "missing" / "quorvel").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("create ")) << got.error().text;
}

// ---------------------------------------------------------------------------------------------
// restart

class restart_test : public ::testing::Test {
 protected:
  // The old build exits with 99, a status no test expects, so starting it by mistake would show up
  // in the error text.
  void SetUp() override { write_file(exe(), k_old, fs::perms(0755)); }
  std::string exe() const { return (dir.path() / "quorvel").string(); }
  std::string old() const { return exe() + ".quorvel-old"; }
  std::string staged() const { return (dir.path() / ".quorvel-test").string(); }
  /// A new build that records its program path and arguments and exits with `status`.
  std::string new_build(int status) const {
    // The shell's printf repeats its format for each argument, so "ran" gets one line for $0 and
    // one for each argument. The path of "ran" is written into the script as an absolute path, so
    // it does not depend on the working directory. No "ran" file means that the build never
    // started.
    return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (dir.path() / "ran").string() +
           "\"\nexit " + std::to_string(status) + "\n";
  }

  static constexpr char k_old[] = "#!/bin/sh\nexit 99\n";
  temp_dir dir;
};

TEST_F(restart_test, swaps_runs_with_the_same_arguments_and_passes_on_the_status) {
  struct {
    int status;
    const char* error;
  } cases[] = {{0, ""}, {3, "exit status 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The round before left the new build under this name, so the old one is put back first.
    write_file(exe(), k_old, fs::perms(0755));
    write_file(staged(), new_build(c.status), fs::perms(0755));
    auto got = restart(staged(), {"-auto-update", "-location", "52.52,13.40"}, exe());
    EXPECT_EQ(error_of(got), c.error);
    // The first line is the executable's own path and not the staged one: the new build is started
    // after it has moved into place.
    EXPECT_EQ(read_file(dir.path() / "ran"), exe() + "\n-auto-update\n-location\n52.52,13.40\n");
    // The new build stays in place after exit status 3 too. A build that started and then failed
    // is not rolled back; its status is just reported.
    EXPECT_EQ(read_file(exe()), new_build(c.status));
    EXPECT_FALSE(fs::exists(old()));
    EXPECT_FALSE(fs::exists(staged()));
  }
}

TEST_F(restart_test, new_build_starts_with_no_signals_blocked) {
  // Shell builtins only: the script reports its own mask, not that of a child it waits for.
  write_file(staged(),
             "#!/bin/sh\nwhile read -r line; do case $line in SigBlk*) echo \"$line\";; esac; "
             "done < /proc/$$/status > \"" +
                 (dir.path() / "ran").string() + "\"\n",
             fs::perms(0755));
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGWINCH);
  // A child inherits the signal mask of the thread that starts it, and exec keeps it. Blocking two
  // signals here makes an inherited mask visible; the old mask is restored before the checks.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto got = restart(staged(), {}, exe());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(error_of(got), "");
  // Sixteen hex digits stand for 64 signals, one bit each. On x86-64, SIGTERM (15) is bit 14 and
  // SIGWINCH (28) is bit 27, so a mask passed on unchanged would end in 08004000.
  EXPECT_EQ(read_file(dir.path() / "ran"), "SigBlk:\t0000000000000000\n");
}

TEST_F(restart_test, staged_file_that_cannot_move_in_rolls_back) {
  // Another file system than the folder's: rename fails with a cross-device error.
  fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // Equal device numbers mean one file system, on which the rename would succeed and the case
  // could not be shown.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than " << dir.path();
  // This file is outside the temporary folder, so the fixture does not clean it up; restart has
  // to, as checked below. The process id keeps parallel runs apart.
  std::string elsewhere = (shm / ("quorvel-staged-" + std::to_string(::getpid()))).string();
  write_file(elsewhere, new_build(0), fs::perms(0755));
  auto got = restart(elsewhere, {}, exe());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + elsewhere + " " + exe() + ": "))
      << got.error().text;
  // By the time this rename fails, the old build has already been moved aside. Finding it here
  // again, with the old name free, shows that the first move was undone.
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

// The staged file is never made, so the move aside succeeds and the move in fails, which needs the
// same roll-back as above.
TEST_F(restart_test, missing_staged_file_rolls_back) {
  auto got = restart(staged(), {}, exe());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + staged() + " " + exe() + ": "))
      << got.error().text;
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(restart_test, new_build_that_cannot_start_rolls_back) {
  // Mode 0644 has no execute bit, so both renames succeed and just the start fails. Linux refuses
  // this to root too, so the test does not depend on who runs it.
  write_file(staged(), new_build(0), fs::perms(0644));
  auto got = restart(staged(), {}, exe());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "start " + exe() + ": Permission denied");
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(restart_test, failed_roll_back_names_the_old_file) {
  // A staged directory moves in but cannot start, cannot be removed (it is not empty) and
  // cannot be replaced by the old file, so the roll-back itself fails.
  fs::create_directory(staged());
  write_file(fs::path(staged()) / "content", "x", fs::perms(0644));
  auto got = restart(staged(), {}, exe());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "start " + exe() + ": Permission denied, restore " + old() + " manually");
  // The old build is intact under the very name the error gives, so a manual restore is possible.
  EXPECT_EQ(read_file(old()), k_old);
}

TEST_F(restart_test, executable_that_cannot_be_renamed_changes_nothing) {
  write_file(staged(), new_build(0), fs::perms(0755));
  // With no executable at this path the very first rename fails, before anything has moved. The
  // staged file is still removed, so a failed attempt leaves no download behind.
  std::string absent = (dir.path() / "absent").string();
  auto got = restart(staged(), {}, absent);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + absent + " ")) << got.error().text;
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(restart_test, a_later_start_removes_the_old_build_left_behind) {
  write_file(old(), k_old, fs::perms(0755));
  remove_old_build(exe());
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_EQ(read_file(exe()), k_old);
  // Nothing left behind: nothing to do.
  remove_old_build(exe());
  EXPECT_EQ(read_file(exe()), k_old);
}

// A folder that is not empty can neither be replaced by a file nor removed, as the file of a
// running program on Windows: it stands for the old build of an earlier update still running.
void hold(const std::string& path) {
  fs::create_directory(path);
  write_file(fs::path(path) / "running", "x", fs::perms(0644));
}

TEST_F(restart_test, a_busy_old_name_gives_way_to_a_numbered_one) {
  // The plain name and "-2" are both taken, so the search has to go on to "-3".
  hold(old());
  hold(old() + "-2");
  write_file(staged(), new_build(0), fs::perms(0755));
  auto got = restart(staged(), {"-demo"}, exe());
  EXPECT_EQ(error_of(got), "");
  EXPECT_EQ(read_file(dir.path() / "ran"), exe() + "\n-demo\n");
  EXPECT_EQ(read_file(exe()), new_build(0));
  // The third name took the old build and was removed after the start.
  EXPECT_FALSE(fs::exists(old() + "-3"));
  EXPECT_TRUE(fs::is_directory(old()));
  EXPECT_TRUE(fs::is_directory(old() + "-2"));
}

TEST_F(restart_test, every_old_name_busy_changes_nothing) {
  hold(old());
  // With the plain name, "-2" to "-9" make nine busy names, which is as many as restart tries. The
  // error therefore names the last one, "-9".
  for (int n = 2; n <= 9; ++n)
    hold(old() + "-" + std::to_string(n));
  write_file(staged(), new_build(0), fs::perms(0755));
  auto got = restart(staged(), {}, exe());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + exe() + " " + old() + "-9: "))
      << got.error().text;
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

// The busy "-3" and the absent "-4" to "-8" lie between removable files, so the clean-up must
// neither stop at a name it cannot remove nor at a gap.
TEST_F(restart_test, a_later_start_removes_every_numbered_old_build_it_can) {
  write_file(old(), k_old, fs::perms(0755));
  write_file(old() + "-2", k_old, fs::perms(0755));
  hold(old() + "-3");
  write_file(old() + "-9", k_old, fs::perms(0755));
  write_file(old() + "-10", k_old, fs::perms(0755));
  remove_old_build(exe());
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(old() + "-2"));
  EXPECT_TRUE(fs::is_directory(old() + "-3"));
  EXPECT_FALSE(fs::exists(old() + "-9"));
  // Past the last name the program takes: not its file.
  EXPECT_TRUE(fs::exists(old() + "-10"));
  EXPECT_EQ(read_file(exe()), k_old);
}

TEST(executable, is_the_running_test_binary) {
  auto path = executable();
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_TRUE(fs::path(*path).is_absolute());
  // Depends on the file name of the test binary: renaming the build target means changing this
  // text too.
  EXPECT_EQ(fs::path(*path).filename(), "update_test");
}

}  // namespace
}  // namespace quorvel
