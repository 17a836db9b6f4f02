#pragma once
// Log lines name their operation by the qualified function name the compiler spells:
// methodName(__PRETTY_FUNCTION__) turns "static void AppMonitor::EnableMonitor(const std::string &)"
// into "AppMonitor::EnableMonitor()".

#include <string>

// The text between the last blank before the first "(" and that "(", followed by "()".
std::string methodName(const std::string& signature);
