/*
 * Checks how a command line turns into options, a complaint or a request for help, and pins the
 * usage text word for word. The parser returns a variant, so a test first asks which alternative
 * it holds and only then reads it. A table covers acceptance and complaints, and a few accepted
 * lines are then parsed again to look at the field values. Nothing is shared between the cases but
 * constant text.
 */
#include <gtest/gtest.h>

#include "options.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Shared by the rows with a host name, a missing port, port 0 and port 65536. It is compared in
// full, so a change of wording in the parser has to be made here too.
constexpr const char* k_metrics_form =
    "-metrics needs ADDR:PORT: an IPv4 address and a port from 1 to 65535, such as "
    "127.0.0.1:19120";

TEST(options, parsing) {
  // The arguments come without the program name. In the row with "rest", the first word that is
  // not an option ends the parsing, so the unknown option after it draws no complaint.
  struct {
    std::vector<std::string> args;
    const char* complaint;  // nullptr: parses
  } cases[] = {
      {{"-demo", "-interface", "eth0", "-location=1,2"}, nullptr},
      {{"--demo", "-local=true", "-auto-update=false"}, nullptr},
      {{"-demo", "rest", "-bogus"}, nullptr},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-interface"}, "flag needs an argument: -interface"},
      {{"-demo=maybe"}, "invalid boolean value \"maybe\" for -demo"},
      {{"---demo"}, "bad flag syntax: ---demo"},
      // Control characters are escaped, so every complaint stays on one line.
      {{"-demo=a\nb"}, "invalid boolean value \"a\\nb\" for -demo"},
      {{"-x\ty\x1b[2J"}, "flag provided but not defined: -x\\ty\\x1b[2J"},
      {{"--=\r"}, "bad flag syntax: --=\\r"},
      {{"-caf\xc3\xa9"}, "flag provided but not defined: -caf\xc3\xa9"},
      {{"-bell", "all"}, nullptr},
      {{"-bell=off", "-bell=vip"}, nullptr},
      {{"-bell=loud"}, "invalid value \"loud\" for flag -bell: want off, vip or all"},
      {{"-bell", ""}, "invalid value \"\" for flag -bell: want off, vip or all"},
      {{"-bell=VIP"}, "invalid value \"VIP\" for flag -bell: want off, vip or all"},
      {{"-on-event", "/usr/local/bin/page me"}, nullptr},
      {{"-show", "show.csv", "-demo"}, nullptr},
      {{"-show"}, "flag needs an argument: -show"},
      {{"-metrics", "127.0.0.1:19120", "-demo"}, nullptr},
      {{"-metrics="}, nullptr},
      // Only its form is checked here: whether it can be bound shows at start-up.
      {{"-metrics", "192.0.2.1:65535"}, nullptr},
      {{"-metrics", "localhost:19120"}, k_metrics_form},
      {{"-metrics=127.0.0.1"}, k_metrics_form},
      {{"--metrics=127.0.0.1:0"}, k_metrics_form},
      {{"-metrics", "127.0.0.1:65536"}, k_metrics_form},
  };
  for (const auto& c : cases) {
    // Reads the first argument, so a row needs at least one.
    SCOPED_TRACE(c.args.front());
    parsed p = parse_options(c.args);
    if (c.complaint) {
      // Stops the test on the wrong alternative, because std::get below would throw.
      ASSERT_TRUE(std::holds_alternative<usage_error>(p));
      EXPECT_EQ(std::get<usage_error>(p).complaint, c.complaint);
    } else {
      EXPECT_TRUE(std::holds_alternative<options>(p));
    }
  }
  // A value may be the next argument or follow an equals sign; both forms are read back here.
  auto o = std::get<options>(parse_options({"-demo", "-interface", "eth0", "-location=1,2"}));
  EXPECT_TRUE(o.demo);
  EXPECT_EQ(o.interface, "eth0");
  EXPECT_EQ(o.location, "1,2");
  auto off = std::get<options>(parse_options({"--demo", "-local=true", "-auto-update=false"}));
  EXPECT_TRUE(off.demo && off.local && !off.auto_update);
  // Help wins even after another valid option.
  EXPECT_TRUE(std::holds_alternative<help_request>(parse_options({"-list", "-h"})));
  EXPECT_TRUE(std::holds_alternative<help_request>(parse_options({"--help"})));
}

TEST(options, usage_lists_options_alphabetically) {
  // Compared as one string, so a new option or a reworded description must be entered here in its
  // alphabetical place. The name passed in is printed as given, and only options that take a value
  // show the word "string".
  EXPECT_EQ(usage("./quorvel"),
            "Usage of ./quorvel:\n"
            "  -auto-update\n"
            "    \tinstall signed updates and restart automatically\n"
            "  -bell string\n"
            "    \tring the bell when a device enters Down: off, vip or all (default vip; off with "
            "-demo)\n"
            "  -demo\n"
            "    \toffline sample data\n"
            "  -devices string\n"
            "    \tmonitor only these comma-separated local IPv4 addresses\n"
            "  -headless\n"
            "    \trun without a terminal until stopped; event lines on standard output\n"
            "  -interface string\n"
            "    \tadapter name or local IP\n"
            "  -list\n"
            "    \tlist eligible adapters\n"
            "  -local\n"
            "    \tdisable weather and updates\n"
            "  -location string\n"
            "    \tlatitude,longitude for weather\n"
            "  -metrics string\n"
            "    \tserve Prometheus metrics on ADDR:PORT\n"
            "  -on-event string\n"
            "    \trun PROGRAM for every logged event (no shell; QUORVEL_* variables, JSON on "
            "stdin)\n"
            "  -show string\n"
            "    \tmerge expected devices, labels and groups from the CSV file FILE at start-up\n"
            "  -version\n"
            "    \tprint build\n");
}

}  // namespace
}  // namespace quorvel
