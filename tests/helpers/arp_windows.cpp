// A stand-in for the system's arp program, for tests under Wine (whose own arp prints nothing):
// asked "arp -a -N ADDRESS", it prints the file named by QUORVEL_ARP_TABLE when that table
// holds the interface ADDRESS, as the real program prints the table of that interface only, and
// else what the real program says of an interface without entries. Any other call prints
// nothing and ends with status 1.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const char* file = std::getenv("QUORVEL_ARP_TABLE");
  if (argc != 4 || std::string(argv[1]) != "-a" || std::string(argv[2]) != "-N" || !file) {
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The interface line, in any language: its word, a colon, the address and " --- ".
  if (table.find(": " + std::string(argv[3]) + " --- ") == std::string::npos) {
    std::fputs("No ARP Entries Found.\r\n", stdout);
    return 1;
  }
  std::fwrite(table.data(), 1, table.size(), stdout);
  return 0;
}
