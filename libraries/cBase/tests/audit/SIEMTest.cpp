// Security-event records: the JSON of each record as a python3 reader sees it (key order,
// optional keys, values), the file entry (one line, counter) and long records in pieces.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "DeviceMetadata.h"
#include "PathWatch.h"
#include "SIEM_Connection_Closed.h"
#include "SIEM_Connection_Established.h"
#include "SIEM_Connection_Exception.h"
#include "SIEM_Connection_Request.h"
#include "SIEM_Connection_Status.h"
#include "SIEMlog.h"
#include "TestSupport.h"
#include "UserTree.h"

namespace {

tav::UUID FixedId()
{
    tav::UUID id;
    for (unsigned i = 0; i < tav::UUID::kSize; ++i)
        id.mBytes[i] = static_cast<unsigned char>(0xa0 + i);
    return id;
}

TimeClass Day(int year, int month, int day)
{
    TimeClass t;
    t.PutDate(year, month, day);
    return t;
}

// The key structure of a JSON text as python3 reads it: each object as {k1,k2{...},...} in
// the order of the text, with arrays and values left out.
std::string KeyShape(const std::string& json)
{
    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/r.json";
    std::ofstream(file) << json;
    const std::string script =
        "import json,sys\n"
        "class Shape(str): pass\n"
        "def hook(pairs):\n"
        "    return Shape('{' + ','.join(k + (v if isinstance(v, Shape) else '') for k, v in pairs) + '}')\n"
        "print(json.load(open(sys.argv[1]), object_pairs_hook=hook))\n";
    const std::string py = dir.Path() + "/shape.py";
    std::ofstream(py) << script;
    std::string out = testsupport::MustShell("python3 " + py + " " + file);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// One value of a JSON text, by a python3 expression on the parsed object r.
std::string PyValue(const std::string& json, const std::string& expr)
{
    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/r.json";
    std::ofstream(file) << json;
    const std::string py = dir.Path() + "/value.py";
    std::ofstream(py) << "import json,sys\nr = json.load(open(sys.argv[1]))\nprint(" << expr << ")\n";
    std::string out = testsupport::MustShell("python3 " + py + " " + file);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Known device values, in place before any record is built, so that these tests do not run
// the posture tools (the collection itself is tested with the device metadata).
class KnownDevice : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (SIEM_Connection_Request::device_data)
            return;
        auto d = std::make_unique<DeviceMetadata>();
        d->platform = "macos";
        d->osName = "MacOS";
        d->osVersion = "12";
        d->processor = "x64";
        d->hostname = "host-a";
        d->swVersion = "1.12.0";
        d->app = "tv1";
        SIEM_Connection_Request::device_data = std::move(d);
    }
};
const auto* const gKnownDevice = ::testing::AddGlobalTestEnvironment(new KnownDevice);

const char* kDevice =
    "sourceDevice{name,localIp,publicIp,platform,osName,osDetails,osVersion,osBuild,sysProcessor,"
    "sysProcessorDetails,sysModel,sysHostname,swVersion,swBuildDate,swCommit,swApp}";
const char* kStats = "stats{roundTrip,keySize,uptime,sent,received,lastAccessed}";

SIEM_Connection_Status Status(bool relay)
{
    return SIEM_Connection_Status(FixedId(), Day(2024, 3, 15), "org", "me", "198.18.0.1", "203.0.113.1",
                                  "10.1.0.1", "peer", "203.0.113.2", "10.1.0.2", "UDP", relay, "198.18.9.9",
                                  25, 256, 3600, 1000, 2000, Day(2024, 3, 16));
}

}  // namespace

TEST(SIEMRecords, RequestKeysAndValues)
{
    SIEM_Connection_Request r(FixedId(), Day(2024, 3, 15), "Acme", "me.acme", "198.18.0.1", "203.0.113.1", "peer.acme");
    const std::string json = r.ToJSON();
    EXPECT_EQ(KeyShape(json), std::string("{type,org,connectionRequest{requestId,timestamp,") + kDevice +
                                  ",targetDevice{name}}}");
    EXPECT_EQ(PyValue(json, "r['type'], r['org'], r['connectionRequest']['requestId'], r['connectionRequest']['timestamp']"),
              "connection_request Acme a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf 2024-03-15T00:00:00Z");
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.rfind("{\"type\":\"connection_request\",\"org\":\"Acme\",", 0), 0u);
}

TEST(SIEMRecords, EstablishedAlwaysHasRelayIp)
{
    SIEM_Connection_Established r(FixedId(), Day(2024, 3, 15), "org", "me", "198.18.0.1", "203.0.113.1", "10.1.0.1",
                                  "peer", "203.0.113.2", "10.1.0.2", "TCP", false, "", 2, -5, 25, 256, 3600,
                                  1000, 2000, Day(2024, 3, 16));
    const std::string json = r.ToJSON();
    EXPECT_EQ(KeyShape(json),
              std::string("{type,org,connected{timestamp,connection{connectId,protocol,relay,relayIp,natMode,"
                          "setupTime,sourceVpnIp,targetVpnIp},") +
                  kDevice + ",targetDevice{name,publicIp}," + kStats + "}}");
    EXPECT_NE(json.find("\"relay\":false,\"relayIp\":\"\",\"natMode\":2,\"setupTime\":-5,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"stats\":{\"roundTrip\":25,\"keySize\":256,\"uptime\":3600,\"sent\":1000,"
                        "\"received\":2000,\"lastAccessed\":\"2024-03-16T00:00:00Z\"}"),
              std::string::npos)
        << json;
}

TEST(SIEMRecords, ExceptionHasConnectIdAtTheTopAndNoMetadata)
{
    SIEM_Connection_Exception r(FixedId(), Day(2024, 3, 15), "org", "me", "198.18.0.1", "peer", "198.18.0.2",
                                "UDP", true, Day(2024, 3, 14), -3, "refused");
    const std::string json = r.ToJSON();
    EXPECT_EQ(KeyShape(json), "{type,org,connectId,connectionException{sourceDevice{name,ip},targetDevice{name,ip},"
                              "connection{protocol,relay},exception{code,description},lastAccessed,timestamp}}");
    EXPECT_EQ(PyValue(json, "r['connectionException']['exception']['code'], r['connectionException']['connection']['relay']"),
              "-3 True");
}

TEST(SIEMRecords, ClosedHasReason)
{
    SIEM_Connection_Closed r(FixedId(), Day(2024, 3, 15), "org", "me", "198.18.0.1", "203.0.113.1", "10.1.0.1",
                             "peer", "203.0.113.2", "10.1.0.2", "UDP", false, "", 25, 256, 3600, 1000, 2000,
                             Day(2024, 3, 16), 7, "idle");
    EXPECT_EQ(KeyShape(r.ToJSON()),
              std::string("{type,org,connectionClosed{timestamp,connection{connectId,protocol,relay,relayIp,"
                          "sourceVpnIp,targetVpnIp},") +
                  kDevice + ",targetDevice{name,publicIp}," + kStats + ",reason{code,message}}}");
}

TEST(SIEMRecords, StatusHasRelayIpOnlyWhenRelayed)
{
    const std::string direct = Status(false).ToJSON();
    const std::string relayed = Status(true).ToJSON();
    EXPECT_EQ(KeyShape(direct), std::string("{type,org,connectionStatus{timestamp,connection{connectId,protocol,relay,"
                                            "sourceVpnIp,targetVpnIp},") +
                                    kDevice + ",targetDevice{name,publicIp}," + kStats + "}}");
    EXPECT_EQ(KeyShape(relayed), std::string("{type,org,connectionStatus{timestamp,connection{connectId,protocol,relay,"
                                             "relayIp,sourceVpnIp,targetVpnIp},") +
                                     kDevice + ",targetDevice{name,publicIp}," + kStats + "}}");
    EXPECT_EQ(PyValue(relayed, "r['connectionStatus']['connection']['relayIp']"), "198.18.9.9");
}

TEST(SIEMRecords, StringsAreEscaped)
{
    SIEM_Connection_Request r(FixedId(), Day(2024, 3, 15), "a\"b\x01" "c\n", "me", "", "", "peer");
    const std::string json = r.ToJSON();
    EXPECT_NE(json.find(R"("org":"a\"b\u0001c\n")"), std::string::npos) << json;
    EXPECT_EQ(PyValue(json, "repr(r['org'])"), "'a\"b\\x01c\\n'");
}

TEST(SIEMRecords, DeviceValuesAreCollectedOnce)
{
    const DeviceMetadata& d = SIEM_Connection_Request::GetDeviceData();
    EXPECT_EQ(&d, &SIEM_Connection_Request::GetDeviceData());
    const std::string one = Status(false).ToJSON();
    const std::string two = Status(false).ToJSON();
    EXPECT_EQ(PyValue(one, "r['connectionStatus']['sourceDevice']"), PyValue(two, "r['connectionStatus']['sourceDevice']"));
    EXPECT_EQ(PyValue(one, "[r['connectionStatus']['sourceDevice'][k] for k in ('platform', 'osName', "
                           "'osVersion', 'sysProcessor', 'sysHostname', 'swVersion', 'swApp')]"),
              "['macos', 'MacOS', '12', 'x64', 'host-a', '1.12.0', 'tv1']");
}

class SIEMlogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        mPath = mDir.Path() + "/SIEMlog.log";
        SIEMlogger.SetLogMode(Log::MODE_FILE, mPath);
    }
    void TearDown() override { SIEMlogger.SetLogMode(Log::MODE_CONSOLE, ""); }
    std::string Contents() const
    {
        std::ifstream in(mPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testsupport::TempDir mDir;
    std::string mPath;
};

TEST_F(SIEMlogFile, OneRecordOneLineAndTheCounter)
{
    SIEM_Connection_Exception r(FixedId(), Day(2024, 3, 15), "org", "me", "", "peer", "", "UDP", false,
                                Day(2024, 3, 14), 1, "x");
    SIEMlogger.Log(r);
    // 2 for the piece, 2 for the closing line feed.
    EXPECT_EQ(Contents(), "0000000000000004\n" + r.ToJSON() + "\n");
}

TEST_F(SIEMlogFile, LongRecordInPiecesOnOneLine)
{
    // An org text that makes the Exception record 2100 characters long.
    SIEM_Connection_Exception probe(FixedId(), Day(2024, 3, 15), "", "me", "", "peer", "", "UDP", false,
                                    Day(2024, 3, 14), 1, "x");
    const size_t base = probe.ToJSON().size();
    SIEM_Connection_Exception r(FixedId(), Day(2024, 3, 15), std::string(2100 - base, 'o'), "me", "", "peer", "",
                                "UDP", false, Day(2024, 3, 14), 1, "x");
    const std::string json = r.ToJSON();
    ASSERT_EQ(json.size(), 2100u);
    SIEMlogger.Log(r);
    SIEMlogger.Log(r);
    // Each record: three pieces (974, 974, 152) of 2 counted lines each, then the line feed.
    EXPECT_EQ(Contents(), "0000000000000016\n" + json + "\n" + json + "\n");
    // Every line parses as JSON by itself.
    EXPECT_EQ(testsupport::MustShell("tail -n +2 " + mPath +
                                     " | python3 -c 'import json,sys; print(sum(1 for l in sys.stdin if json.loads(l)))'"),
              "2\n");
}

// Between records the file stays open while its path stays: the records of a link's set-up
// (each written in pieces) neither resolve the path nor arm its watch again, and the disk holds
// the counter after each record as a close leaves it.
TEST_F(SIEMlogFile, KeptOpenBetweenRecordsWhileItsPathStays)
{
    SIEM_Connection_Exception r(FixedId(), Day(2024, 3, 15), "org", "me", "", "peer", "", "UDP", false,
                                Day(2024, 3, 14), 1, "x");
    SIEMlogger.Log(r);
    SIEMlogger.Log(r);  // the file the first record made is opened with its watch armed
    const unsigned long resolutions = UserTree::Resolutions();
    const unsigned long armings = PathWatch::Armings();
    for (int i = 3; i <= 6; ++i) {
        SIEMlogger.Log(r);
        EXPECT_EQ(Contents().substr(0, 17), "00000000000000" + std::to_string(4 * i) + "\n");
    }
    EXPECT_EQ(UserTree::Resolutions(), resolutions);
    EXPECT_EQ(PathWatch::Armings(), armings);
    std::string all = "00000000000000" + std::to_string(24) + "\n";
    for (int i = 0; i < 6; ++i)
        all += r.ToJSON() + "\n";
    EXPECT_EQ(Contents(), all);
}

// A file rotated or removed between two records: the next record goes where a fresh open of the
// path puts it, and the file it had before gets nothing more.
TEST_F(SIEMlogFile, TheNextRecordSeesARenamedOrRemovedFile)
{
    SIEM_Connection_Exception r(FixedId(), Day(2024, 3, 15), "org", "me", "", "peer", "", "UDP", false,
                                Day(2024, 3, 14), 1, "x");
    const std::string one = "0000000000000004\n" + r.ToJSON() + "\n";
    SIEMlogger.Log(r);
    SIEMlogger.Log(r);
    const std::string kept = Contents();
    ASSERT_EQ(std::rename(mPath.c_str(), (mPath + "1").c_str()), 0);
    SIEMlogger.Log(r);
    EXPECT_EQ(Contents(), one);
    std::ifstream in(mPath + "1");
    std::stringstream old;
    old << in.rdbuf();
    EXPECT_EQ(old.str(), kept);
    ASSERT_EQ(std::remove(mPath.c_str()), 0);
    SIEMlogger.Log(r);
    EXPECT_EQ(Contents(), one);
}
