// Fetch, weather and self-update against real HTTP servers on 127.0.0.1, with a key pair made
// at test time and real files and processes in temporary folders.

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

#include "platform/curl_client.hpp"
#include "platform/fetch.hpp"
#include "platform/process.hpp"
#include "signature.hpp"
#include "update.hpp"
#include "weather.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Proxy settings would send the test's requests off this machine.
class no_proxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
  }
};
const auto* const k_no_proxy = ::testing::AddGlobalTestEnvironment(new no_proxy);

// ---------------------------------------------------------------------------------------------
// Helpers.

/// An httplib server on an ephemeral port of 127.0.0.1 that records each request target.
class http_server {
 public:
  http_server() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not started yet.
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~http_server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  /// Answers `path` with a fixed status and body.
  void serve(const std::string& path, int status, std::string body) {
    server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

/// A temporary folder, removed with everything in it.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-svc-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> staged_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quorvel-")) names.push_back(e.path().string());
  return names;
}

std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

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

const signer& test_key() {
  static const signer key;
  return key;
}

/// A release of `version` for this platform's asset with the given bytes, signed by `key`.
release signed_release(const std::string& version, std::string_view bytes,
                       const signer& key = test_key()) {
  release r{version, {{std::string(asset_name()), {sha256_hex(bytes), ""}}}};
  r.Files.begin()->second.Signature = key.sign(signed_message(r));
  return r;
}

/// The manifest text of `r`, its member names capitalised or all in lower case.
std::string manifest_json(const release& r, bool lower_case = false) {
  auto name = [&](std::string n) {
    if (lower_case) n[0] = char(std::tolower(n[0]));
    return n;
  };
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [file, a] : r.Files)
    files[file] = {{name("Hash"), a.Hash}, {name("Signature"), a.Signature}};
  return nlohmann::json{{name("Version"), r.Version}, {name("Files"), files}}.dump();
}

/// `r` with its one entry filed under another name.
release renamed(release r, const std::string& file) {
  auto node = r.Files.extract(r.Files.begin());
  node.key() = file;
  r.Files.insert(std::move(node));
  return r;
}

std::string error_of(const auto& outcome) {
  return outcome ? "" : outcome.error().text;
}

// ---------------------------------------------------------------------------------------------
// fetch

TEST(fetch, body_up_to_the_limit_is_accepted_and_one_byte_more_is_refused) {
  http_server server;
  struct {
    size_t size, limit;
    const char* error;
  } cases[] = {
      {100, 100, ""},       {101, 100, "response too large"},
      {0, 0, ""},           {1, 0, "response too large"},
      {300000, 300000, ""}, {300001, 300000, "response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string body(c.size, 'x');
    std::string path = "/body" + std::to_string(c.size);
    server.serve(path, 200, body);
    auto got = fetch(server.url() + path, c.limit);
    EXPECT_EQ(error_of(got), c.error);
    if (got) {
      EXPECT_EQ(*got, body);
    }
  }
}

TEST(fetch, a_client_that_cannot_be_loaded_is_an_error_of_the_fetch) {
  http_server server;
  server.serve("/page", 200, "page");
  struct {
    const char* library;
    const char* error;  // how the error starts; empty: the fetch succeeds
  } cases[] = {
      {"libquorvel-no-such-client.so.4", "HTTP client unavailable: libquorvel-no-such-client.so.4"},
      {"libm.so.6", "HTTP client unavailable: libm.so.6 lacks a function"},
      {k_curl_library, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto got = fetch_through(c.library, server.url() + "/page", 100, 5s);
    EXPECT_TRUE(error_of(got).starts_with(c.error)) << error_of(got);
    EXPECT_EQ(bool(got), *c.error == 0);
  }
}

TEST(fetch, only_status_200_succeeds) {
  http_server server;
  struct {
    int status;
    const char* error;
  } cases[] = {
      {200, ""}, {204, "HTTP 204"}, {304, "HTTP 304"}, {404, "HTTP 404"}, {500, "HTTP 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status" + std::to_string(c.status);
    server.serve(path, c.status, c.status == 204 || c.status == 304 ? "" : "page");
    EXPECT_EQ(error_of(fetch(server.url() + path, 100)), c.error);
  }
}

TEST(fetch, follows_a_redirect_to_a_page_that_answers_200) {
  http_server server;
  server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url() + "/here");
  });
  server.serve("/here", 200, "arrived");
  auto got = fetch(server.url() + "/moved", 100);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "arrived");
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/moved", "/here"}));
}

TEST(fetch, redirects_that_fail) {
  http_server server;
  server.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url() + "/loop");
  });
  server.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  for (const char* path : {"/loop", "/file"}) {
    SCOPED_TRACE(path);
    auto got = fetch(server.url() + path, 1000);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().text.starts_with("HTTP ")) << got.error().text;
  }
  // The first request and ten redirects, then the client gives up.
  EXPECT_EQ(std::ranges::count(server.targets(), "/loop"), 11);
}

// The rule both clients follow before each redirect.
TEST(fetch, never_follows_a_redirect_from_https_to_http) {
  const struct {
    const char* from;
    const char* to;
    const char* refusal;
  } cases[] = {
      {"https://a/x", "http://b/y", "redirect from https to http refused: http://b/y"},
      {"HTTPS://a/x", "Http://a/x", "redirect from https to http refused: Http://a/x"},
      {"https://a/x", "https://b/y", ""},
      {"http://a/x", "https://b/y", ""},
      {"http://a/x", "http://b/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(refused_redirect(c.from, c.to), c.refusal);
  }
}

// A redirect from http to https is followed: here to a loopback port where nothing listens, so
// the fetch ends trying to connect there.
TEST(fetch, follows_a_redirect_from_http_to_https) {
  http_server server;
  server.routes().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:1/");
  });
  auto got = fetch(server.url() + "/up", 100, 5s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("127.0.0.1 port 1"), std::string::npos) << got.error().text;
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/up"});
}

TEST(fetch, sends_only_the_clients_own_headers) {
  http_server server;
  std::set<std::string> names;
  server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, value] : req.headers)
      names.insert(name);
    res.set_content("ok", "text/plain");
  });
  ASSERT_EQ(error_of(fetch(server.url() + "/", 10)), "");
  // httplib adds the addresses of the connection as pseudo-headers.
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    names.erase(pseudo);
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host"}));
}

TEST(fetch, stops_reading_a_large_body_once_past_the_limit) {
  http_server server;
  constexpr size_t announced = size_t(1) << 30;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<size_t> sent;
  std::atomic<size_t> written{0};
  server.routes().Get("/counted", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        announced, "application/octet-stream",
        [&](size_t, size_t length, httplib::DataSink& sink) {
          std::string chunk(std::min<size_t>(length, 65536), 'x');
          if (!sink.write(chunk.data(), chunk.size())) return false;
          written += chunk.size();
          return true;
        },
        [&](bool) {
          std::lock_guard lock(mutex);
          sent = written.load();
          ended.notify_all();
        });
  });
  EXPECT_EQ(error_of(fetch(server.url() + "/counted", 4096)), "response too large");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ended.wait_for(lock, 10s, [&] { return sent.has_value(); }));
  // Socket buffers hold a few megabytes at most; the server gave up far before the gigabyte.
  EXPECT_LT(*sent, size_t(64) << 20);
}

TEST(fetch, honours_the_total_time_limit_while_the_body_trickles) {
  http_server server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain", [start = std::chrono::steady_clock::now()](size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(50ms);
          if (std::chrono::steady_clock::now() - start > 5s) return false;
          return sink.write("x", 1);
        });
  });
  auto begun = std::chrono::steady_clock::now();
  auto got = fetch(server.url() + "/slow", 1000, 400ms);
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text, "");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST(fetch, passes_on_the_clients_words_for_a_refused_connection) {
  // A port the system just handed out and that nothing listens on any more.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(sock);
  int port = ntohs(address.sin_port);
  auto got = fetch("http://127.0.0.1:" + std::to_string(port) + "/", 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("127.0.0.1"), std::string::npos) << got.error().text;
}

TEST(fetch, refuses_a_self_signed_certificate) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  httplib::SSLServer server(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_TRUE(server.is_valid());
  bool served = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(1ms);
  auto got = fetch("https://127.0.0.1:" + std::to_string(port) + "/", 100);
  server.stop();
  thread.join();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("certificate"), std::string::npos) << got.error().text;
  EXPECT_FALSE(served);
}

// ---------------------------------------------------------------------------------------------
// weather

constexpr char k_query[] = "&current=temperature_2m,weather_code";

class weather_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Get("/location", [this](const httplib::Request&, httplib::Response& res) {
      res.status = location_status;
      res.set_content(location_body, "application/json");
    });
    server.routes().Get("/v1/forecast", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(forecast_body, "application/json");
    });
  }
  std::string ask(std::string_view location) {
    return weather(location, server.url(), server.url());
  }

  http_server server;
  int location_status = 200;
  std::string location_body = R"({"Latitude":"52.52","Longitude":"13.40","City":"Berlin"})";
  std::string forecast_body = R"({"current":{"temperature_2m":21.4,"weather_code":3}})";
};

TEST_F(weather_test, given_coordinates_skip_the_location_service) {
  EXPECT_EQ(ask("52.52,13.40"), "21°C Cloud Local");
  EXPECT_EQ(server.targets(),
            std::vector<std::string>{"/v1/forecast?latitude=52.52&longitude=13.40" +
                                     std::string(k_query)});
}

TEST_F(weather_test, located_coordinates_are_rounded_to_two_decimals) {
  location_body = R"({"latitude":"51.5074","LONGITUDE":"-0.1278","city":"London"})";
  EXPECT_EQ(ask(""), "21°C Cloud London");
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/location", "/v1/forecast?latitude=51.51&longitude=-0.13" +
                                                       std::string(k_query)}));
}

TEST_F(weather_test, coordinates_that_do_not_parse_ask_to_check_the_option) {
  for (const char* text :
       {"52.52, 13.40", "52.52", ",13.40", "52.52,", "52.52,13.40,1", " 52.52,13.40", "north,east",
        "nan,inf", "52.52,nan", "inf,13.40", "-infinity,0", "NAN,0", "1e999,0", "90.001,0",
        "-90.5,0", "0,180.01", "0,-181"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ask(text), "Check -location");
  }
  EXPECT_TRUE(server.targets().empty());
}

TEST_F(weather_test, coordinates_at_the_limits_are_asked_for) {
  EXPECT_EQ(ask("90,-180"), "21°C Cloud Local");
  EXPECT_EQ(ask("-90,180.0"), "21°C Cloud Local");
  EXPECT_EQ(ask("+5.2e1,-0"), "21°C Cloud Local");
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{
                "/v1/forecast?latitude=90.00&longitude=-180.00" + std::string(k_query),
                "/v1/forecast?latitude=-90.00&longitude=180.00" + std::string(k_query),
                "/v1/forecast?latitude=52.00&longitude=-0.00" + std::string(k_query)}));
}

TEST_F(weather_test, location_replies) {
  struct {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {200, R"({"Latitude":"52.52","Longitude":"13.40","City":""})", "21°C Cloud "},
      {200, R"({"Latitude":52.52,"Longitude":"13.40","City":"Berlin"})", "Weather unavailable"},
      {200, R"({"Latitude":"52.52","Longitude":"13.40"} x)", "Weather unavailable"},
      {200, R"(["52.52","13.40"])", "Weather unavailable"},
      {200, "{}", "Check -location"},
      {200, R"({"Latitude":"52.52 ","Longitude":"13.40"})", "Check -location"},
      {200, R"({"Latitude":"nan","Longitude":"inf","City":"Nowhere"})", "Check -location"},
      {200, R"({"Latitude":"91","Longitude":"13.40","City":"Nowhere"})", "Check -location"},
      {503, R"({"Latitude":"52.52","Longitude":"13.40","City":"Berlin"})", "Weather unavailable"},
      {200, R"({"Latitude":"52.52","Longitude":"13.40","City":")" + std::string(4096, 'x') + "\"}",
       "Weather unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    location_status = c.status;
    location_body = c.body;
    EXPECT_EQ(ask(""), c.want);
  }
}

TEST_F(weather_test, forecast_replies) {
  struct {
    std::string body;
    const char* want;
  } cases[] = {
      {R"({"current":{}})", "0°C Clear Local"},
      {R"({"current":{"temperature_2m":-0.3,"weather_code":0}})", "-0°C Clear Local"},
      // Exact halves round to even.
      {R"({"current":{"temperature_2m":21.5,"weather_code":61}})", "22°C Rain Local"},
      {R"({"current":{"temperature_2m":22.5,"weather_code":61}})", "22°C Rain Local"},
      {R"({"current":{"temperature_2m":21.6,"weather_code":95}})", "22°C Storm Local"},
      {R"({"Current":{"Temperature_2m":-12,"WEATHER_CODE":71},"elevation":38})",
       "-12°C Snow Local"},
      {R"({})", "Weather unavailable"},
      {R"({"current":null})", "Weather unavailable"},
      {R"({"current":[]})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":"21","weather_code":3}})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3.5}})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3}}{})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3},"pad":")" + std::string(65536, ' ') +
           "\"}",
       "Weather unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    forecast_body = c.body;
    EXPECT_EQ(ask("52.52,13.40"), c.want);
  }
}

TEST_F(weather_test, no_update_service_means_no_location) {
  EXPECT_EQ(weather("", "", server.url()), "Weather unavailable");
  EXPECT_TRUE(server.targets().empty());
}

TEST(sky, code_table_edges) {
  struct {
    std::int64_t code;
    std::string_view word;
  } cases[] = {{-1, "Clear"}, {0, "Clear"},   {1, "Cloud"}, {3, "Cloud"}, {44, "Cloud"},
               {45, "Fog"},   {48, "Fog"},    {50, "Fog"},  {51, "Rain"}, {61, "Rain"},
               {70, "Rain"},  {71, "Snow"},   {77, "Snow"}, {79, "Snow"}, {80, "Rain"},
               {84, "Rain"},  {85, "Snow"},   {86, "Snow"}, {94, "Snow"}, {95, "Storm"},
               {99, "Storm"}, {1000, "Storm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sky(c.code), c.word);
  }
}

// ---------------------------------------------------------------------------------------------
// Version texts

TEST(versions, validity_and_order) {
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
    std::string message = decode_hex_prefix(t["message"].get<std::string>());
    EXPECT_TRUE(
        verify(t["public_key"].get<std::string>(), message, t["signature"].get<std::string>()));
  }
  EXPECT_FALSE(vectors["tests"].empty());
}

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

TEST(valid, signature_forms) {
  const release good = signed_release("0.1.3", "build");
  const std::string& sig = good.Files.begin()->second.Signature;
  const std::string digest = decode_hex_prefix(good.Files.begin()->second.Hash);
  const std::string prefix = "0.1.3 " + std::string(asset_name()) + " ";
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
  EXPECT_FALSE(valid(signed_release("0.1.2-beta", "b"), test_key().public_hex(), "0.1.2"));
  EXPECT_FALSE(valid(signed_release("0.1.1", "b"), test_key().public_hex(), "0.1.2"));
  EXPECT_FALSE(valid(signed_release("0.1.3", "b"), "", "0.1.2"));
  EXPECT_FALSE(valid(renamed(signed_release("0.1.3", "b"), "quorvel-plan9-mips"),
                     test_key().public_hex(), "0.1.2"));
}

// ---------------------------------------------------------------------------------------------
// available

std::string own_image() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(available, manifest_outcomes) {
  // These cases assume the build's own version is the default one.
  ASSERT_STREQ(config::version, "0.1.2");
  const std::string key = test_key().public_hex();
  release newer = signed_release("0.1.3", "b");
  std::string upper_asset(asset_name());
  for (char& c : upper_asset)
    c = char(std::toupper(c));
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
    http_server server;
    server.serve("/bin/latest.json", c.status, c.body);
    auto got = available(server.url(), key);
    EXPECT_EQ(error_of(got), c.error);
    if (got) {
      EXPECT_EQ(got->Version, c.version);
    }
  }
}

TEST(updates, configured_only_with_url_and_key) {
  EXPECT_TRUE(updates_configured("https://example.invalid", "00"));
  EXPECT_FALSE(updates_configured("", "00"));
  EXPECT_FALSE(updates_configured("https://example.invalid", ""));
}

TEST(updates, asset_is_named_for_this_platform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(asset_name(), "quorvel-linux-amd64");
#endif
  EXPECT_NE(asset_name(), "quorvel-windows-amd64.exe");
}

// ---------------------------------------------------------------------------------------------
// stage

class stage_test : public ::testing::Test {
 protected:
  void SetUp() override { write_file(exe(), "#!/bin/sh\n", fs::perms(0755)); }
  std::string exe() const { return (dir.path() / "quorvel").string(); }
  void offer(std::string bytes) {
    server.serve("/bin/" + std::string(asset_name()), 200, std::move(bytes));
  }
  expected<std::string> run(const release& r) {
    return stage(r, server.url(), test_key().public_hex(), exe());
  }

  temp_dir dir;
  http_server server;
};

TEST_F(stage_test, writes_the_verified_download_beside_the_executable) {
  const std::string bytes = "#!/bin/sh\necho new\n";
  offer(bytes);
  auto path = run(signed_release("0.1.3", bytes));
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(fs::path(*path).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with(".quorvel-"));
  EXPECT_EQ(read_file(*path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(staged_files(dir.path()).size(), 1u);
}

TEST_F(stage_test, download_size_limit) {
  for (size_t size : {k_download_limit, k_download_limit + 1}) {
    SCOPED_TRACE(size);
    http_server sized;
    std::string bytes(size, 'q');
    sized.serve("/bin/" + std::string(asset_name()), 200, bytes);
    auto path = stage(signed_release("0.1.3", bytes), sized.url(), test_key().public_hex(), exe());
    EXPECT_EQ(error_of(path), size == k_download_limit ? "" : "response too large");
    if (path) {
      EXPECT_EQ(fs::file_size(*path), k_download_limit);
      fs::remove(*path);
    }
  }
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

TEST_F(stage_test, refusals_leave_nothing_behind) {
  const std::string bytes = "new build";
  release upper{
      "0.1.3",
      {{std::string(asset_name()), {hex(decode_hex_prefix(sha256_hex(bytes)), true), ""}}}};
  upper.Files.begin()->second.Signature = test_key().sign(signed_message(upper));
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
  offer(bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(run(c.offer)), c.error);
  }
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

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
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto got = run(signed_release("0.1.3", bytes));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("write " + dir.path().string() + "/.quorvel-"))
      << got.error().text;
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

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
  void SetUp() override { write_file(exe(), k_old, fs::perms(0755)); }
  std::string exe() const { return (dir.path() / "quorvel").string(); }
  std::string old() const { return exe() + ".quorvel-old"; }
  std::string staged() const { return (dir.path() / ".quorvel-test").string(); }
  /// A new build that records its program path and arguments and exits with `status`.
  std::string new_build(int status) const {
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
    write_file(exe(), k_old, fs::perms(0755));
    write_file(staged(), new_build(c.status), fs::perms(0755));
    auto got = restart(staged(), {"-auto-update", "-location", "52.52,13.40"}, exe());
    EXPECT_EQ(error_of(got), c.error);
    EXPECT_EQ(read_file(dir.path() / "ran"), exe() + "\n-auto-update\n-location\n52.52,13.40\n");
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
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto got = restart(staged(), {}, exe());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(error_of(got), "");
  EXPECT_EQ(read_file(dir.path() / "ran"), "SigBlk:\t0000000000000000\n");
}

TEST_F(restart_test, staged_file_that_cannot_move_in_rolls_back) {
  // Another file system than the folder's: rename fails with a cross-device error.
  fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than " << dir.path();
  std::string elsewhere = (shm / ("quorvel-staged-" + std::to_string(::getpid()))).string();
  write_file(elsewhere, new_build(0), fs::perms(0755));
  auto got = restart(elsewhere, {}, exe());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + elsewhere + " " + exe() + ": "))
      << got.error().text;
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST_F(restart_test, missing_staged_file_rolls_back) {
  auto got = restart(staged(), {}, exe());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("rename " + staged() + " " + exe() + ": "))
      << got.error().text;
  EXPECT_EQ(read_file(exe()), k_old);
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(restart_test, new_build_that_cannot_start_rolls_back) {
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
  EXPECT_EQ(read_file(old()), k_old);
}

TEST_F(restart_test, executable_that_cannot_be_renamed_changes_nothing) {
  write_file(staged(), new_build(0), fs::perms(0755));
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
  EXPECT_EQ(fs::path(*path).filename(), "services_test");
}

}  // namespace
}  // namespace quorvel
