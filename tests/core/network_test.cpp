// The pure network rules: addresses, prefixes, peers, adapter records and choice, and the
// neighbour-table text. Built for both platforms.

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/network.hpp"
#include "support/network_helpers.hpp"

namespace quorvel {
namespace {

using test::net;
using test::peer_map;

// --- addresses and prefixes ---

TEST(ipv4, parses_strict_dotted_quads_only) {
  struct {
    const char* text;
    std::optional<std::uint32_t> ip;
  } cases[] = {
      {"0.0.0.0", 0},
      {"192.168.1.10", 0xc0a8010a},
      {"255.255.255.255", 0xffffffff},
      {"256.0.0.1", {}},
      {"192.168.001.001", {}},
      {"01.2.3.4", {}},
      {"1.2.3", {}},
      {"1.2.3.4.", {}},
      {"1.2.3.4.5", {}},
      {"1..2.3", {}},
      {" 1.2.3.4", {}},
      {"1.2.3.4 ", {}},
      {"1.2.3.+4", {}},
      {"1.2.3.0x1", {}},
      {"1234.1.1.1", {}},
      {"::ffff:192.168.1.1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text), c.ip);
    // The strict form leaves one spelling per address, so formatting an accepted value must give
    // the input text back.
    if (c.ip) {
      EXPECT_EQ(format_ipv4(*c.ip), c.text);
    }
  }
}

TEST(ipv4, prefixes_are_masked_and_strict) {
  struct {
    const char* text;
    const char* masked;  // empty: not a prefix
  } cases[] = {
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"172.16.0.1/11", "172.0.0.0/11"},
      {"10.9.9.9/32", "10.9.9.9/32"},
      {"10.9.9.9/0", "0.0.0.0/0"},
      {"10.0.0.1/33", ""},
      {"10.0.0.1/08", ""},
      {"10.0.0.1/", ""},
      {"10.0.0.1", ""},
      {"fe80::1/64", ""},
      {"::ffff:192.168.1.1/120", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = parse_prefix(c.text);
    // A refused prefix is folded into the empty text that the table uses for it. This works
    // because the valid rows expect text that is not empty.
    EXPECT_EQ(range ? range->text() : "", c.masked);
  }
  EXPECT_EQ(prefix{}.text(), "");
}

// --- peers ---

TEST(allowed, decides_peers_of_the_network) {
  network n24 = net("192.168.1.10", "192.168.1.0/24");
  network n30 = net("10.0.0.1", "10.0.0.0/30");
  network n31 = net("10.0.0.1", "10.0.0.0/31");
  network n32 = net("10.0.0.7", "10.0.0.7/32");
  network n11 = net("172.16.0.1", "172.16.0.0/11");
  // Without a range nobody is a peer, not even an address next to the adapter's own.
  network unset = net("192.168.1.10", "");
  struct {
    // The rows refer to the networks above rather than copy them, so those must be declared first
    // and outlive the table.
    const network& n;
    const char* address;
    // A peer is a strictly written private IPv4 address inside the range that is not the adapter's
    // own. Network and broadcast addresses are refused too, except on a /31. A /32 holds the
    // adapter alone and so has no peers.
    bool peer;
  } cases[] = {
      {n24, "192.168.1.1", true},
      {n24, "192.168.1.254", true},
      {n24, "192.168.1.0", false},
      {n24, "192.168.1.255", false},
      {n24, "192.168.1.10", false},
      {n24, "192.168.2.1", false},
      {n24, "192.168.001.001", false},
      {n24, "::ffff:192.168.1.1", false},
      {n24, "fe80::1", false},
      {n24, "192.168.1.1 ", false},
      {n24, "", false},
      {n30, "10.0.0.0", false},
      {n30, "10.0.0.1", false},
      {n30, "10.0.0.2", true},
      {n30, "10.0.0.3", false},
      // On a /31 both addresses are hosts, the network address included.
      {n31, "10.0.0.0", true},
      {n31, "10.0.0.1", false},
      {n31, "10.0.0.2", false},
      {n32, "10.0.0.7", false},
      {n32, "10.0.0.8", false},
      {n11, "172.8.0.1", false},
      {n11, "172.16.0.2", true},
      {n11, "172.31.255.255", false},
      {unset, "192.168.1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.Range.text() + " " + c.address);
    EXPECT_EQ(c.n.allowed(c.address), c.peer);
  }
}

// --- adapters ---

TEST(link_class, classifies_adapter_names) {
  // The Wi-Fi words win over the Ethernet ones, as eth0-wifi shows, and they may stand anywhere in
  // the name, as in USB WiFi. An Ethernet word inside a longer one does not count: vEthernet stays
  // Unknown. A name that fits neither, the empty one included, is Unknown too rather than a guess.
  struct {
    const char* name;
    const char* link;
  } cases[] = {
      {"Wi-Fi", "Wi-Fi"},
      {"Wi-Fi 2", "Wi-Fi"},
      {"WLAN", "Wi-Fi"},
      {"wlan0", "Wi-Fi"},
      {"wlp2s0", "Wi-Fi"},
      {"Wireless Network Connection", "Wi-Fi"},
      {"USB WiFi", "Wi-Fi"},
      {"Ethernet", "Ethernet"},
      {"Ethernet 2", "Ethernet"},
      {"eth0", "Ethernet"},
      {"eth0-wifi", "Wi-Fi"},
      {"vEthernet (Default Switch)", "Unknown"},
      {"Local Area Connection", "Unknown"},
      {"enp3s0", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_class(c.name), c.link);
  }
}

// The index and the hardware address are the same constants as in record() below. Change both
// together, or the expected records no longer match what eligible() makes of these adapters.
interface_info adapter(std::string name, std::vector<std::string> addresses, bool up = true,
                       bool loopback = false) {
  return {std::move(name), 7, up, loopback, "02:1b:63:00:01:05", std::move(addresses)};
}

network record(std::string ip, std::string name, std::string range) {
  // The order of arguments differs: record() takes address, name, range, while net() takes
  // address, range, name. All are strings, so the compiler does not notice a swap.
  network n = net(std::move(ip), std::move(range), std::move(name));
  n.MAC = "02:1b:63:00:01:05";
  n.Index = 7;
  return n;
}

TEST(eligible, keeps_private_ipv4_addresses_of_active_adapters) {
  // A missing hardware address does not make an adapter ineligible; the record just carries an
  // empty MAC.
  interface_info no_mac = adapter("Wi-Fi", {"172.20.1.2/16"});
  no_mac.mac.clear();
  network no_mac_record = record("172.20.1.2", "Wi-Fi", "172.20.0.0/16");
  no_mac_record.MAC.clear();
  struct {
    const char* name;
    std::vector<interface_info> interfaces;
    std::vector<network> records;
  } cases[] = {
      {"private",
       {adapter("eth0", {"192.168.1.77/24"})},
       {record("192.168.1.77", "eth0", "192.168.1.0/24")}},
      {"down", {adapter("eth0", {"192.168.1.77/24"}, false)}, {}},
      {"loopback", {adapter("lo", {"127.0.0.1/8", "10.1.2.3/8"}, true, true)}, {}},
      {"link-local", {adapter("eth0", {"169.254.10.1/16"})}, {}},
      {"shared", {adapter("eth0", {"100.64.1.1/10"})}, {}},
      {"public", {adapter("eth0", {"203.0.113.5/24"})}, {}},
      {"ipv6", {adapter("eth0", {"fe80::1/64", "2001:db8::1/64", "::ffff:192.168.1.1/120"})}, {}},
      {"two addresses",
       {adapter("eth0", {"fe80::1/64", "10.0.0.5/8", "203.0.113.5/24", "172.16.4.1/12"})},
       {record("10.0.0.5", "eth0", "10.0.0.0/8"), record("172.16.4.1", "eth0", "172.16.0.0/12")}},
      {"host route",
       {adapter("tun0", {"10.9.9.9/32"})},
       {record("10.9.9.9", "tun0", "10.9.9.9/32")}},
      {"no hardware address", {no_mac}, {no_mac_record}},
      {"system order",
       {adapter("eth1", {"192.168.2.1/24"}), adapter("lo", {"127.0.0.1/8"}, true, true),
        adapter("eth0", {"192.168.1.1/24"})},
       {record("192.168.2.1", "eth1", "192.168.2.0/24"),
        record("192.168.1.1", "eth0", "192.168.1.0/24")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing vectors checks the order as well: eth1 stays before eth0 as the system listed
    // them, and the addresses of one adapter keep their order. choose() relies on this when it
    // falls back to the first record.
    EXPECT_EQ(eligible(c.interfaces), c.records);
  }
}

// A wanted name or address decides alone: if nothing matches it, the choice fails and the route is
// not tried. Without one, the record that has the route's address is taken, and failing that the
// first record. Only an empty list makes this last case fail.
TEST(choose, picks_by_name_address_or_route) {
  // Two records share the name Ethernet, so the name gives the first of them, and the second can
  // be had only by its address or by the route. Names must match in letter case, hence the failure
  // for "ethernet".
  const std::vector<network> list = {record("192.168.1.10", "Ethernet", "192.168.1.0/24"),
                                     record("10.0.0.5", "Ethernet", "10.0.0.0/8"),
                                     record("172.16.0.9", "Wi-Fi", "172.16.0.0/12")};
  const std::string failure = "no matching active private IPv4 adapter (use -list or -demo)";
  struct {
    std::vector<network> list;
    const char* wanted;
    const char* route;
    int chosen;  // index into list, -1 for the failure
  } cases[] = {
      {list, "Ethernet", "", 0},
      {list, "10.0.0.5", "", 1},
      {list, "Wi-Fi", "", 2},
      {list, "ethernet", "", -1},
      {list, "Bluetooth", "", -1},
      {list, "10.0.0.6", "", -1},
      {list, "", "172.16.0.9", 2},
      {list, "", "10.0.0.5", 1},
      {list, "", "", 0},
      // A default route through a public address (a VPN) leaves the first record.
      {list, "", "203.0.113.7", 0},
      {list, "192.168.1.10", "172.16.0.9", 0},
      {{}, "", "", -1},
      {{}, "Ethernet", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("wanted '") + c.wanted + "' route '" + c.route + "'");
    auto chosen = choose(c.list, c.wanted, c.route);
    if (c.chosen < 0) {
      // ASSERT ends the test here, so that error() is not read from a result that holds a network.
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text, failure);
    } else {
      ASSERT_TRUE(chosen);
      // The cast is reached only for an index of 0 or more; -1 would turn into a huge index.
      EXPECT_EQ(*chosen, c.list[std::size_t(c.chosen)]);
    }
  }
}

// --- neighbour table text ---

TEST(patterns, find_the_leftmost_match_as_the_regular_expressions_do) {
  // The reference patterns themselves, as an ECMAScript regex would run them.
  const std::regex ip_pattern(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)");
  // Each separator is matched by itself, so colons and dashes may be mixed in one address. A group
  // may have one digit, and icase lets a-f match capitals too.
  const std::regex mac_pattern(R"(\b(?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}\b)",
                               std::regex::ECMAScript | std::regex::icase);
  struct {
    const char* line;
    const char* ip;
    const char* mac;
  } cases[] = {
      {"  192.168.1.20          00-1b-63-00-01-05     dynamic   \r", "192.168.1.20",
       "00-1b-63-00-01-05"},
      {"1234.1.2.3.4", "1.2.3.4", ""},
      {"1.2.3.4.5", "1.2.3.4", ""},
      {"a1.2.3.4", "", ""},
      {"_1.2.3.4 x", "", ""},
      {"1.2.3.4a 5.6.7.8", "5.6.7.8", ""},
      {"1.2.3.1234 5.6.7.8", "5.6.7.8", ""},
      {"\xc3\xa9"
       "10.0.0.1",
       "10.0.0.1", ""},
      {"192.168.001.001", "192.168.001.001", ""},
      {"aa:bb:cc:dd:ee:ff:00", "", "aa:bb:cc:dd:ee:ff"},
      {"aaa:bb:cc:dd:ee:ff:00", "", "bb:cc:dd:ee:ff:00"},
      {"AA-BB-CC-DD-EE-0F", "", "AA-BB-CC-DD-EE-0F"},
      {"0:1b:63:0:1:2", "", "0:1b:63:0:1:2"},
      {"aa:bb-cc:dd-ee:ff", "", "aa:bb-cc:dd-ee:ff"},
      {"aa:bb:cc:dd:ee:fg 00:11:22:33:44:55", "", "00:11:22:33:44:55"},
      {"aa:bb:cc:dd:ee:ff_", "", ""},
      {"12-34-56-78-90-12-34", "", "12-34-56-78-90-12"},
      {"10.1.2.3 at 0:1:2:3:4:5 on en0", "10.1.2.3", "0:1:2:3:4:5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(leftmost_ipv4(c.line), c.ip);
    EXPECT_EQ(leftmost_mac(c.line), c.mac);
    // The same rows go through the reference regex, which checks the table itself: if only these
    // two lines fail, the expected text is wrong, not the function. Both searches can share m
    // because str() copies the match out.
    std::cmatch m;
    EXPECT_EQ(std::regex_search(c.line, m, ip_pattern) ? m.str() : "", c.ip);
    EXPECT_EQ(std::regex_search(c.line, m, mac_pattern) ? m.str() : "", c.mac);
  }
}

constexpr char k_windows_table[] =
    "\r\n"
    "Interface: 192.168.1.10 --- 0xb\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           00-1b-63-00-01-05     dynamic   \r\n"
    "  192.168.1.42          a4-5e-60-0c-1d-2f     dynamic   \r\n"
    "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
    "  239.255.255.250       01-00-5e-7f-ff-fa     static    \r\n";

// An entry is complete when bit 0x2 of its flags is set. The row with 0x6 has that bit among
// others, so a test for equality with 0x2 would lose it. The row ending in .31 has a plausible
// hardware address but flags 0x0, and must be dropped.
constexpr char k_proc_table[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         00:1b:63:00:01:05     *        eth0\n"
    "192.168.1.30     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.31     0x1         0x0         a4:5e:60:0c:1d:30     *        eth0\n"
    "192.168.1.32     0x1         0x6         a4:5e:60:0c:1d:32     *        eth0\n"
    "192.168.1.33     0x1         0x2         a4:5e:60:0c:1d:33     *        eth1\n"
    "10.0.0.1         0x1         0x2         02:fc:00:00:00:05     *        eth0\n";

TEST(proc_arp, keeps_complete_entries_of_the_interface) {
  struct {
    const char* table;
    const char* device;
    const char* lines;
  } cases[] = {
      // Failed entries keep the last hardware address, hence the flag test.
      {k_proc_table, "eth0",
       "192.168.1.1 00:1b:63:00:01:05\n192.168.1.32 a4:5e:60:0c:1d:32\n"
       "10.0.0.1 02:fc:00:00:00:05\n"},
      {k_proc_table, "eth1", "192.168.1.33 a4:5e:60:0c:1d:33\n"},
      {k_proc_table, "eth", ""},
      {"IP address       HW type     Flags       HW address            Mask     Device\n", "eth0",
       ""},
      {"", "eth0", ""},
      // Columns apart by tabs, and a last row without its line feed.
      {"IP address\tDevice\n192.168.1.1\t0x1\t0x2\t00:1b:63:00:01:05\t*\teth0", "eth0",
       "192.168.1.1 00:1b:63:00:01:05\n"},
      // A row that ends early is no entry; one with more columns is read by its first six.
      {"IP address\n192.168.1.1 0x1 0x2 00:1b:63:00:01:05 *\n"
       "192.168.1.2 0x1 0x2 00:1b:63:00:01:06 * eth0 more\n",
       "eth0", "192.168.1.2 00:1b:63:00:01:06\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " in " + c.table);
    EXPECT_EQ(proc_arp_lines(c.table, c.device), c.lines);
  }
}

// Each line is taken by itself: the leftmost IPv4 address must be an allowed peer, and the
// leftmost hardware address is rewritten in lower case with colons and two digits per group. All
// zeros is refused, and so is any address whose first octet has its lowest bit set, the group bit:
// 01, 03 and ff have it, while 02 is binary 10 and does not.
TEST(parse, keeps_peers_with_unicast_hardware_addresses) {
  const network n = net("192.168.1.10", "192.168.1.0/24");
  struct {
    const char* name;
    // A std::string, not a pointer, because the last row is built at run time by proc_arp_lines()
    // and a pointer into that temporary would dangle.
    std::string text;
    peer_map peers;
  } cases[] = {
      {"upper case and dashes",
       "192.168.1.20 AA-BB-CC-DD-EE-0F dynamic",
       {{"192.168.1.20", "aa:bb:cc:dd:ee:0f"}}},
      {"one-digit groups", "192.168.1.21 0:1b:63:0:1:2", {{"192.168.1.21", "00:1b:63:00:01:02"}}},
      {"broadcast", "192.168.1.22 ff-ff-ff-ff-ff-ff", {}},
      {"multicast", "192.168.1.23 01-00-5e-00-00-16", {}},
      {"group bit alone", "192.168.1.24 03:00:00:00:00:01", {}},
      // The locally administered bit is not the group bit.
      {"locally administered",
       "192.168.1.24 02:00:00:00:00:01",
       {{"192.168.1.24", "02:00:00:00:00:01"}}},
      {"all zeros", "192.168.1.25 00-00-00-00-00-00", {}},
      {"missing hardware address", "192.168.1.26 incomplete", {}},
      {"adapter's own line", "192.168.1.10 00-1b-63-00-01-05", {}},
      {"not a peer", "192.168.2.5 00-1b-63-00-01-05", {}},
      // Only the first address of a line counts.
      {"first address decides", "192.168.2.5 192.168.1.27 00-1b-63-00-01-05", {}},
      {"hardware address first",
       "00-1b-63-00-01-05 192.168.1.28",
       {{"192.168.1.28", "00:1b:63:00:01:05"}}},
      {"no word boundary", "x192.168.1.29 00-1b-63-00-01-05", {}},
      {"leading zeros", "192.168.001.030 00-1b-63-00-01-05", {}},
      {"later line wins",
       "192.168.1.30 00-1b-63-00-01-05\n192.168.1.31 00-1b-63-00-01-06\n"
       "192.168.1.30 00-1b-63-00-01-07\n",
       {{"192.168.1.30", "00:1b:63:00:01:07"}, {"192.168.1.31", "00:1b:63:00:01:06"}}},
      {"no final line feed",
       "garbage\n192.168.1.32 00-1b-63-00-01-05",
       {{"192.168.1.32", "00:1b:63:00:01:05"}}},
      {"a bad line spoils nothing",
       "192.168.1.33 zz\n\n192.168.1.34 00:1b:63:00:01:05\n",
       {{"192.168.1.34", "00:1b:63:00:01:05"}}},
      {"empty", "", {}},
      {"windows arp -a -N",
       k_windows_table,
       {{"192.168.1.1", "00:1b:63:00:01:05"}, {"192.168.1.42", "a4:5e:60:0c:1d:2f"}}},
      {"linux /proc/net/arp",
       proc_arp_lines(k_proc_table, "eth0"),
       {{"192.168.1.1", "00:1b:63:00:01:05"}, {"192.168.1.32", "a4:5e:60:0c:1d:32"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text, n), c.peers);
  }
}

// arp -a -N as Windows prints it in other languages, in the console's OEM code page: German
// and French (850), Russian (866), Japanese (932) and Chinese (936). The parser keys on the
// address patterns alone, so the words around them, and the bytes of double-byte characters
// that look like ASCII letters (as in Japanese), change nothing.
TEST(parse, reads_the_table_whatever_the_language_of_windows) {
  const network n = net("10.77.0.1", "10.77.0.0/24");
  // Both addresses have the same hardware address and both must be kept, since the map is keyed by
  // IP address.
  const peer_map want{{"10.77.0.2", "02:00:00:00:0b:01"}, {"10.77.0.3", "02:00:00:00:0b:01"}};
  for (const char* language : {"de", "fr", "ru", "ja", "zh"}) {
    SCOPED_TRACE(language);
    // Binary mode keeps the bytes as they are; text mode on Windows would change line ends and
    // could stop at a 0x1A byte. QUORVEL_SOURCE has to be a string literal, as it is joined to the
    // path at compile time.
    std::ifstream in(QUORVEL_SOURCE "/tests/fixtures/arp_windows_" + std::string(language) + ".txt",
                     std::ios::binary);
    // Without this stop a fixture that cannot be opened would read as an empty table and show up
    // as a parser failure.
    ASSERT_TRUE(in);
    std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A fixture saved from an English system would pass the parse check without proving anything
    // about other languages.
    EXPECT_EQ(table.find("Physical Address"), std::string::npos);
    EXPECT_EQ(parse(table, n), want);
  }
}

TEST(parse, accepts_nothing_without_a_range) {
  // The address and hardware address would both do; it is the missing range that leaves no peer.
  EXPECT_EQ(parse("192.168.1.20 00-1b-63-00-01-05\n", net("192.168.1.10", "")), peer_map{});
}

}  // namespace
}  // namespace quorvel
