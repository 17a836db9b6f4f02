#pragma once
// A list of inclusive port ranges: each pair is (first port, last port); a single port p is
// (p, p). Text form: items separated by ",", each a decimal port or two ports joined by ":"
// ("-" is also read). Used by gateway services, the packet filter, VPN links and the web API;
// the list arithmetic is in BaseOsUtils.

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

using PortPairList = std::vector<std::pair<unsigned short, unsigned short>>;

// Appends the pairs read from the text. Reading ends at the end of the stream, at a character
// that does not continue the list, or after a range separator that no port follows. A port 0
// adds nothing, a reversed range is stored reversed, and a range that ends at 0 adds nothing.
// A number above 65535 ends reading with the stream's failbit set and adds nothing.
std::istream& operator>>(std::istream& is, PortPairList& list);
// Each pair as first, then ":" and last when they differ; "," between pairs.
std::ostream& operator<<(std::ostream& os, const PortPairList& list);
