// Stand-in for macOS scutil(8) in its interactive form: reads commands from standard input and
// answers from the network services of this host (see netservices/NetServices.h), in scutil's
// format.
//
//   open | close               (accepted; the store is always open)
//   list [PATTERN]             "  subKey [N] = KEY" for every key (containing PATTERN)
//   show KEY                   the key's dictionary, or "  No such key"
//   get KEY, then d.show       the same in two steps
//   quit                       ends (so does the end of input)
//
// Keys: State:/Network/Global/IPv4 and /IPv6 (PrimaryInterface, PrimaryService, Router),
// State:/Network/Global/DNS, Setup:/Network/Service/ID (UserDefinedName),
// Setup:/Network/Service/ID/DNS (configured servers), State:/Network/Service/ID/IPv4, /IPv6 and
// /DNS (servers in force).

#include "NetServices.h"

#include <sys/socket.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A value of the store: text, an array or a dictionary (keys in order).
struct Value {
    enum Kind { kText, kArray, kDictionary } kind = kDictionary;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> entries;

    static Value Text(const std::string& t) {
        Value v;
        v.kind = kText;
        v.text = t;
        return v;
    }
    static Value Array(const std::vector<std::string>& list) {
        Value v;
        v.kind = kArray;
        for (const std::string& s : list)
            v.items.push_back(Text(s));
        return v;
    }
};

// Every key of the dynamic store with its dictionary.
std::map<std::string, Value> Store() {
    std::map<std::string, Value> keys;
    const std::vector<netservices::Service> services = netservices::Services();
    for (const auto& [family, suffix] : {std::pair{AF_INET, "4"}, std::pair{AF_INET6, "6"}}) {
        netservices::Service service;
        std::string router;
        if (!netservices::Primary(services, family, service, router))
            continue;
        Value& d = keys[std::string("State:/Network/Global/IPv") + suffix];
        d.entries["PrimaryInterface"] = Value::Text(service.iface);
        d.entries["PrimaryService"] = Value::Text(service.id);
        if (!router.empty())
            d.entries["Router"] = Value::Text(router);
    }
    const netservices::State state = netservices::LoadState();
    for (const netservices::Service& service : services) {
        const std::string& sid = service.id;
        Value& setup = keys["Setup:/Network/Service/" + sid];
        Value& device = setup.entries["Interface"];
        device.entries["DeviceName"] = Value::Text(service.iface);
        device.entries["Type"] = Value::Text("Ethernet");
        device.entries["UserDefinedName"] = Value::Text(service.name);
        setup.entries["UserDefinedName"] = Value::Text(service.name);
        Value& setupDns = keys["Setup:/Network/Service/" + sid + "/DNS"];
        const std::vector<std::string> conf = netservices::Configured(state, service);
        if (!conf.empty())
            setupDns.entries["ServerAddresses"] = Value::Array(conf);
        if (!service.ipv4.empty()) {
            Value& v4 = keys["State:/Network/Service/" + sid + "/IPv4"];
            v4.entries["Addresses"] = Value::Array(service.ipv4);
            v4.entries["InterfaceName"] = Value::Text(service.iface);
        }
        if (!service.ipv6.empty()) {
            Value& v6 = keys["State:/Network/Service/" + sid + "/IPv6"];
            v6.entries["Addresses"] = Value::Array(service.ipv6);
            v6.entries["InterfaceName"] = Value::Text(service.iface);
        }
        const std::vector<std::string> inForce = netservices::ServersInForce(state, services, service);
        if (!inForce.empty())
            keys["State:/Network/Service/" + sid + "/DNS"].entries["ServerAddresses"] = Value::Array(inForce);
    }
    const std::vector<std::string> global = netservices::ResolvServers();
    if (!global.empty())
        keys["State:/Network/Global/DNS"].entries["ServerAddresses"] = Value::Array(global);
    return keys;
}

void Render(const Value& value, int indent, std::vector<std::string>& out) {
    const std::string pad(2 * static_cast<std::size_t>(indent), ' ');
    if (value.kind == Value::kText) {
        out.push_back(value.text);
        return;
    }
    const bool dictionary = value.kind == Value::kDictionary;
    out.push_back(dictionary ? "<dictionary> {" : "<array> {");
    auto one = [&](const std::string& label, const Value& item) {
        std::vector<std::string> lines;
        Render(item, indent + 1, lines);
        out.push_back(pad + "  " + label + " : " + lines[0]);
        out.insert(out.end(), lines.begin() + 1, lines.end());
    };
    if (dictionary) {
        for (const auto& [key, item] : value.entries)
            one(key, item);
    } else {
        for (std::size_t i = 0; i < value.items.size(); ++i)
            one(std::to_string(i), value.items[i]);
    }
    out.push_back(pad + "}");
}

// Each answer leaves at once: the caller reads it before it sends the next command.
void Emit(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::unique_ptr<Value> current;
    for (std::string raw; std::getline(std::cin, raw);) {
        std::istringstream in(raw);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        const std::string& cmd = words[0];
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if (cmd == "quit" || cmd == "q" || cmd == "exit")
            break;
        if (cmd == "open" || cmd == "close")
            continue;
        if (cmd == "list") {
            const std::string pattern = args.empty() ? "" : args[0];
            std::vector<std::string> lines;
            for (const auto& entry : Store())
                if (entry.first.find(pattern) != std::string::npos)
                    lines.push_back("  subKey [" + std::to_string(lines.size()) + "] = " + entry.first);
            Emit(lines);
        } else if ((cmd == "show" || cmd == "get") && args.size() == 1) {
            std::map<std::string, Value> store = Store();
            const auto it = store.find(args[0]);
            if (it == store.end()) {
                Emit({"  No such key"});
                if (cmd == "get")
                    current = std::make_unique<Value>();
            } else if (cmd == "show") {
                std::vector<std::string> out;
                Render(it->second, 0, out);
                Emit(out);
            } else {
                current = std::make_unique<Value>(it->second);
            }
        } else if (cmd == "d.show") {
            if (!current) {
                Emit({"  d.show: dictionary must be initialized."});
            } else {
                std::vector<std::string> out;
                Render(*current, 0, out);
                Emit(out);
            }
        } else {
            Emit({"Unknown command: " + cmd});
        }
    }
    return 0;
}
