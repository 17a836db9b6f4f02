"""Network services of this Linux host, as macOS's scutil and networksetup see them.

Shared by the scutil and networksetup stand-ins (not a tool itself).

- One service per interface that has an address other than loopback and link-local ones.
- Its id is a stable 36-character identifier derived from the interface name.
- Its user-defined name is the interface's alias (`ip link set DEV alias TEXT`, which may hold
  blanks) or else the interface name.
- The primary service is the one of the interface of the default route (IPv4, else IPv6).
- The DNS servers configured on a service live in a JSON state file; the file named by the
  environment variable TAV_NETSERVICES_STATE, else /var/lib/tavoria/netservices.json.
- The servers in force on the primary service are the nameserver lines of /etc/resolv.conf.
  Configuring servers on the primary service rewrites those lines; the lines in force before
  the first configuration are kept in the state file and come back when the configuration is
  emptied, as the servers a DHCP lease gave come back on macOS.
"""

import functools
import hashlib
import ipaddress
import json
import os
import subprocess

STATE_ENV = "TAV_NETSERVICES_STATE"
DEFAULT_STATE = "/var/lib/tavoria/netservices.json"
RESOLV_CONF = "/etc/resolv.conf"


class CommitError(Exception):
    """The state file or the resolver file could not be written."""


@functools.lru_cache(maxsize=None)
def _ip_text(*args):
    # One run of each distinct query per tool run: a tool asks for the same links, addresses
    # and routes several times, and every extra process start costs dearly on a loaded machine,
    # where the callers wait only 2 s for a line of output. The interfaces do not change within
    # one short run that matters to its answer.
    try:
        out = subprocess.run(["ip", "-j", *args], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.stdout if out.returncode == 0 else ""


def _ip_json(*args):
    text = _ip_text(*args)
    if not text.strip():
        return []
    try:
        return json.loads(text)
    except ValueError:
        return []


def service_id(ifname):
    digest = hashlib.md5(("tavoria-network-service:" + ifname).encode()).hexdigest().upper()
    return "-".join([digest[0:8], digest[8:12], digest[12:16], digest[16:20], digest[20:32]])


def services():
    """Every service, ordered by interface name: dicts of id, iface, name, ipv4, ipv6."""
    aliases = {l.get("ifname"): l.get("ifalias") for l in _ip_json("link", "show")}
    result = []
    for link in _ip_json("addr", "show"):
        if "LOOPBACK" in link.get("flags", []):
            continue
        v4 = [a["local"] for a in link.get("addr_info", [])
              if a.get("family") == "inet" and "local" in a]
        v6 = [a["local"] for a in link.get("addr_info", [])
              if a.get("family") == "inet6" and a.get("scope") != "link" and "local" in a]
        if not v4 and not v6:
            continue
        ifname = link["ifname"]
        result.append({"id": service_id(ifname), "iface": ifname,
                       "name": aliases.get(ifname) or ifname, "ipv4": v4, "ipv6": v6})
    result.sort(key=lambda s: s["iface"])
    return result


def primary(family):
    """(service, router) of the default route of the family ("4" or "6"), or (None, None)."""
    by_iface = {s["iface"]: s for s in services()}
    for route in _ip_json("-" + family, "route", "show", "default"):
        service = by_iface.get(route.get("dev"))
        if service is not None:
            return service, route.get("gateway")
    return None, None


def primary_service():
    service, _ = primary("4")
    if service is None:
        service, _ = primary("6")
    return service


def find_by_name(name):
    for service in services():
        if service["name"] == name:
            return service
    return None


def state_path():
    return os.environ.get(STATE_ENV) or DEFAULT_STATE


def load_state():
    try:
        with open(state_path(), encoding="utf-8") as f:
            state = json.load(f)
    except (OSError, ValueError):
        state = {}
    if not isinstance(state, dict):
        state = {}
    state.setdefault("configured", {})
    state.setdefault("system", {})
    return state


def save_state(state):
    path = state_path()
    tmp = path + ".tmp"
    try:
        os.makedirs(os.path.dirname(path) or ".", mode=0o700, exist_ok=True)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f, indent=1, sort_keys=True)
        os.replace(tmp, path)
    except OSError as e:
        raise CommitError(str(e)) from e


def configured(state, service):
    servers = state["configured"].get(service["iface"], [])
    return [s for s in servers if isinstance(s, str)]


def resolv_servers():
    servers = []
    try:
        with open(RESOLV_CONF, encoding="utf-8", errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver":
                    servers.append(words[1])
    except OSError:
        pass
    return servers


def write_resolv(servers):
    """Replaces the nameserver lines, keeping the other settings (search, options) but no
    comments, as the system regenerates the file. Written in place: the file may be a bind
    mount (as in a network namespace), which a rename cannot replace."""
    try:
        with open(RESOLV_CONF, encoding="utf-8", errors="replace") as f:
            kept = [l for l in f.read().splitlines()
                    if l.split()[:1] != ["nameserver"] and not l.startswith(("#", ";"))]
    except OSError:
        kept = []
    text = "".join(l + "\n" for l in kept) + "".join("nameserver %s\n" % s for s in servers)
    try:
        with open(RESOLV_CONF, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        raise CommitError(str(e)) from e


def servers_in_force(state, service):
    """The DNS servers in force on a service: the resolver file's for the primary service,
    the configured ones for any other."""
    p = primary_service()
    if p is not None and p["iface"] == service["iface"]:
        return resolv_servers()
    return configured(state, service)


def valid_address(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def set_configured(service, servers):
    """Sets a service's configured servers; for the primary service also the resolver file."""
    state = load_state()
    iface = service["iface"]
    before = configured(state, service)
    p = primary_service()
    is_primary = p is not None and p["iface"] == iface
    if is_primary:
        if servers and not before and iface not in state["system"]:
            state["system"][iface] = resolv_servers()
        if servers:
            write_resolv(servers)
        elif iface in state["system"]:
            write_resolv(state["system"].pop(iface))
    if servers:
        state["configured"][iface] = list(servers)
    else:
        state["configured"].pop(iface, None)
    save_state(state)
