#include "core/rows.hpp"

#include <algorithm>

#include "core/network.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

std::string_view name(sort_order o) {
  return k_orders[size_t(o) % k_orders.size()];
}

sort_order next(sort_order o) {
  return sort_order((size_t(o) + 1) % k_orders.size());
}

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

const row_keys& row_order::keys(device& d, sort_order o) {
  row_keys& k = d.keys_.keys;
  bool derived = false;
  if (!k.have_address || k.from_ip != d.IP) {
    k.address = parse_ipv4(d.IP).value_or(0);
    k.from_ip = d.IP;
    k.have_address = derived = true;
  }
  if (o == sort_order::name || o == sort_order::manufacturer) {
    if (!k.texts) k.texts = std::make_unique<text_keys>();
    text_keys& t = *k.texts;
    if (o == sort_order::name && (!t.have_name || t.from_name != d.Name)) {
      t.name = lower(d.Name);
      t.name_head = head(t.name);
      t.from_name = d.Name;
      t.have_name = derived = true;
    }
    if (o == sort_order::manufacturer && (!t.have_maker || t.from_mac != d.MAC)) {
      t.maker = vendor(d.MAC);
      t.maker_head = head(t.maker);
      t.from_mac = d.MAC;
      t.have_maker = derived = true;
    }
  }
  if (derived) k.generation = ++generations_;
  return k;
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

sort_entry entry(device& d, const row_keys& k, sort_order o) {
  switch (o) {
    case sort_order::name: return {k.texts->name_head, k.texts->name, k.address, &d, k.generation};
    case sort_order::manufacturer:
      return {k.texts->maker_head, k.texts->maker, k.address, &d, k.generation};
    case sort_order::vip:
      // VIP decides first, then favourite: VIP+favourite, VIP, favourite, neither.
      return {std::uint64_t((d.VIP ? 0 : 2) + (d.Star ? 0 : 1)), {}, k.address, &d, k.generation};
    case sort_order::ip: break;
  }
  return {0, {}, k.address, &d, k.generation};
}

}  // namespace

std::vector<device*> row_order::rows(std::map<std::string, device>& devices, sort_order order,
                                     link_filter filter, bool stars, std::string_view view) {
  std::vector<sort_entry> kept;
  kept.reserve(devices.size());
  for (auto& [ip, d] : devices) {
    if (filter != link_filter::all && d.Link != name(filter)) continue;
    if (stars && !d.Star && !d.VIP) continue;
    if (!in_view(d, view)) continue;
    kept.push_back(entry(d, keys(d, order), order));
  }
  // The devices come in the table's order, so the same devices with the same keys give the
  // same list, and the previous order still holds: most frames change no key.
  row_memo& memo = memos_[size_t(order) % memos_.size()];
  bool same = memo.from.size() == kept.size();
  for (size_t i = 0; same && i < kept.size(); ++i)
    same = memo.from[i] == row_memo::seen{kept[i].d, kept[i].generation, kept[i].major};
  if (same) return memo.sorted;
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
