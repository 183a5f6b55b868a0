#include "core/rows.hpp"

#include <algorithm>
#include <atomic>

#include "core/monitor.hpp"
#include "core/network.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

namespace {

// The first eight bytes of `text` as a big-endian number: numbers compare as the texts'
// beginnings do in byte order, a shorter text padded with zero bytes.
std::uint64_t head(std::string_view text) {
  std::uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i)
    h = h << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return h;
}

}  // namespace

const row_keys& device::keys(sort_order o) const {
  static std::atomic<std::uint64_t> generations{0};
  bool derived = false;
  if (!keys_.have_address || keys_.from_ip != IP) {
    keys_.address = parse_ipv4(IP).value_or(0);
    keys_.from_ip = IP;
    keys_.have_address = derived = true;
  }
  if (o == sort_order::name && (!keys_.have_name || keys_.from_name != Name)) {
    keys_.name = lower(Name);
    keys_.name_head = head(keys_.name);
    keys_.from_name = Name;
    keys_.have_name = derived = true;
  }
  if (o == sort_order::manufacturer && (!keys_.have_maker || keys_.from_mac != MAC)) {
    keys_.maker = vendor(MAC);
    keys_.maker_head = head(keys_.maker);
    keys_.from_mac = MAC;
    keys_.have_maker = derived = true;
  }
  if (derived) keys_.generation = ++generations;
  return keys_;
}

namespace {

// One visible row as the sort sees it: a number that decides most comparisons, the text it
// begins (for the name and manufacturer orders), then the address, which decides every tie.
struct sort_entry {
  std::uint64_t major;
  std::string_view text;
  std::uint32_t address;
  device* d;
  std::uint64_t generation;  // of the keys read
};

bool before(const sort_entry& a, const sort_entry& b) {
  if (a.major != b.major) return a.major < b.major;
  // Devices of one maker usually share a table entry, hence the very same view.
  if (a.text.data() != b.text.data()) {
    if (int c = a.text.compare(b.text); c != 0) return c < 0;
  }
  return a.address < b.address;
}

sort_entry entry(device& d, sort_order o) {
  const row_keys& k = d.keys(o);
  switch (o) {
    case sort_order::name: return {k.name_head, k.name, k.address, &d, k.generation};
    case sort_order::manufacturer: return {k.maker_head, k.maker, k.address, &d, k.generation};
    case sort_order::vip:
      // VIP decides first, then favourite: VIP+favourite, VIP, favourite, neither.
      return {std::uint64_t((d.VIP ? 0 : 2) + (d.Star ? 0 : 1)), {}, k.address, &d, k.generation};
    case sort_order::ip: break;
  }
  return {0, {}, k.address, &d, k.generation};
}

}  // namespace

std::vector<device*> monitor::rows() {
  std::vector<sort_entry> kept;
  kept.reserve(Devices.size());
  for (auto& [ip, d] : Devices) {
    if (Filter != link_filter::all && d.Link != name(Filter)) continue;
    if (stars && !d.Star && !d.VIP) continue;
    kept.push_back(entry(d, Order));
  }
  // The devices come in the table's order, so the same devices with the same keys give the
  // same list, and the previous order still holds: most frames change no key.
  bool same = memo.order == Order && memo.from.size() == kept.size();
  for (size_t i = 0; same && i < kept.size(); ++i)
    same = memo.from[i] == row_memo::seen{kept[i].d, kept[i].generation, kept[i].major};
  if (same) return memo.sorted;
  memo.order = Order;
  memo.from.clear();
  for (const sort_entry& e : kept)
    memo.from.push_back({e.d, e.generation, e.major});
  std::sort(kept.begin(), kept.end(), before);
  memo.sorted.clear();
  for (const sort_entry& e : kept)
    memo.sorted.push_back(e.d);
  return memo.sorted;
}

}  // namespace quorvel
