// Device metadata: the JSON of a fresh object byte for byte, trimming and the security member,
// and a collected object checked by python3 against uname and os-release.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "DeviceMetadata.h"
#include "MacOSDeviceMetadata.h"
#include "TestSupport.h"

TEST(DeviceMetadataPack, FreshObject)
{
    DeviceMetadata d;
    std::string out;
    d.PackJSON(out);
    // The whole text is compared, so key order and spacing count too. No flag has been answered
    // yet, so there is no security member at all, while empty strings keep their keys. The
    // exportable value is the string "true", not a JSON boolean.
    EXPECT_EQ(out,
              "{\"platform\":\"\","
              "\"os\":{\"name\":\"\",\"details\":\"\",\"version\":\"\",\"build\":\"\"},"
              "\"system\":{\"type\":\"\",\"processor\":\"\",\"processorDetails\":\"\",\"model\":\"\",\"hostname\":\"\"},"
              "\"software\":{\"tavoria\":{\"version\":\"\",\"buildDate\":\"\",\"commit\":\"\",\"app\":\"\",\"exportable\":\"true\"}},"
              "\"network\":{\"localIp\":\"\"}}");
}

TEST(DeviceMetadataPack, TrimmedStringsAndAnsweredFlagsOnly)
{
    DeviceMetadata d;
    d.platform = "  macos ";
    d.hostname = " host\t";  // only blanks are trimmed
    // Zero is an answer and is written as false; only an unanswered flag is left out.
    d.diskEncryption = 0;
    d.firewall = 1;
    d.unappliedSecurityPatches = 2;  // any non-zero flag is true
    std::string out;
    d.PackJSON(out);
    EXPECT_NE(out.find("{\"platform\":\"macos\","), std::string::npos) << out;
    // The leading blank goes but the tab stays, and JSON writes it as a backslash and a t, hence
    // the doubled backslash in this literal.
    EXPECT_NE(out.find("\"hostname\":\"host\\t\""), std::string::npos) << out;
    // The fragment runs on into the software key, which pins the place of the security member as
    // well as its content.
    EXPECT_NE(out.find("\"security\":{\"diskEncryptionEnabled\":false,\"firewallEnabled\":true,"
                       "\"unappliedSecurityPatches\":true},\"software\""),
              std::string::npos)
        << out;
}

TEST(DeviceMetadataCollect, ValuesMatchThisMachine)
{
    std::unique_ptr<DeviceMetadata> d(DeviceMetadata::GetDeviceForOS());
    d->CollectMetadata();
    std::string out;
    d->PackJSON(out);

    testsupport::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python3 opens it. The script below is written the same way.
    std::ofstream(dir.Path() + "/m.json") << out;
    // Independent answers: uname, os-release, /proc/cpuinfo, the stand-ins.
    std::ofstream(dir.Path() + "/check.py") <<
        "import json, os, platform, subprocess, sys\n"
        "m = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: dict(p, _order=[k for k, _ in p]))\n"
        "u = os.uname()\n"
        "rel = dict(l.rstrip('\\n').split('=', 1) for l in open('/etc/os-release') if '=' in l)\n"
        "want = {\n"
        "  'order': ['platform', 'os', 'system', 'security', 'software', 'network'],\n"
        "  'os': ['MacOS', ' '.join([u.sysname, u.release, u.version, u.machine]), rel.get('VERSION_ID', '').strip('\"'), u.release],\n"
        "  'hostname': u.nodename,\n"
        "  'processor': 'arm64' if u.machine in ('aarch64', 'arm64') else 'x64',\n"
        "  'security': ['diskEncryptionEnabled', 'firewallEnabled', 'unappliedSecurityPatches'],\n"
        "}\n"
        "got = {\n"
        "  'order': m['_order'],\n"
        "  'os': [m['os']['name'], m['os']['details'], m['os']['version'], m['os']['build']],\n"
        "  'hostname': m['system']['hostname'],\n"
        "  'processor': m['system']['processor'],\n"
        "  'security': m['security']['_order'],\n"
        "}\n"
        "errors = [k for k in want if want[k] != got[k]]\n"
        "if m['platform'] != 'macos' or not m['system']['processorDetails'].startswith('# cpus = '):\n"
        "    errors.append('platform/cpus')\n"
        "if m['software']['tavoria']['version'] != '1.12.0' or m['software']['tavoria']['exportable'] != 'true':\n"
        "    errors.append('software')\n"
        "if m['software']['tavoria']['app'] != 'tv1' or not m['software']['tavoria']['commit'].startswith('branch R1.12 - commit '):\n"
        "    errors.append('app/commit')\n"
        "print('ok' if not errors else 'mismatch %s: want %s got %s' % (errors, want, got))\n";
    // The script adds an _order list to each parsed object, since comparing dicts would not notice
    // keys in another order. For security it compares only the key names, because the answers
    // depend on the machine; all three flags must still have been answered, or a key would be
    // missing. A mismatch prints the wanted and the found values in place of ok, so the failure
    // text shows both.
    EXPECT_EQ(testsupport::MustShell("python3 " + dir.Path() + "/check.py " + dir.Path() + "/m.json"), "ok\n") << out;
}

TEST(DeviceMetadataCollect, UnknownItemIsEmptyAfterAnErrorLine)
{
    MacOSDeviceMetadata d;
    EXPECT_EQ(d.GetSysCtlItem("kern.nosuchitem"), "");
    // As an integer the unknown item gives 0, so a caller cannot tell it from an item whose value
    // is 0.
    EXPECT_EQ(d.GetSysCtlItemAsInt("hw.nosuchitem"), 0);
    // The count differs between machines, so only its sign is checked. A known item giving a
    // positive number shows that the 0 above comes from the unknown name, not from a lookup that
    // fails for every name.
    EXPECT_GT(d.GetSysCtlItemAsInt("hw.physicalcpu"), 0);
}
