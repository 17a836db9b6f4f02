#pragma once
// A call of a host interface that no part of this process has taken over: the body that stands
// in for it logs once per call name, at ERR, "Unconnected seam: <name>", so that a road a later
// part has not connected yet shows in the log instead of passing unseen. Thread-safe.

namespace tav {

void UnconnectedSeam(const char* name);

}  // namespace tav
