// The typed readers and the validation-error reply of one request; the log bundle's masking of
// the settings copy and its choice of files.

#include <gtest/gtest.h>

#include <string>

#include "pWebService.h"

namespace {

// The request views the text: literals or strings that outlive it.
WebServer::Request Query(std::string_view query) {
    WebServer::Request r;
    r.query = query;
    r.remoteAddress = "127.0.0.1";
    return r;
}

// GetBool returns whether the parameter is there, not whether its word is known. An unknown or
// empty value reads as false, and the default is used just for an absent parameter.
TEST(WebValidation, BooleansAreTrueOnlyForTheFourWords) {
    struct {
        const char* query;
        bool present;
        bool value;
    } cases[] = {
        {"f=1", true, true},     {"f=true", true, true}, {"f=Yes", true, true}, {"f=ON", true, true},
        {"f=2", true, false},    {"f=", true, false},    {"f=0", true, false},  {"f=yess", true, false},
        {"g=1", false, true},  // absent: the default (true here)
    };
    for (const auto& c : cases) {
        const std::string q = c.query;
        const WebServer::Request r = Query(q);
        pWebService::WebValidation v(nullptr, &r, true);
        // Starts as false, so the true expected for "g=1" proves that the default was written.
        bool out = false;
        EXPECT_EQ(v.GetBool("f", out, true, false), c.present) << c.query;
        EXPECT_EQ(out, c.value) << c.query;
        // Neither an unknown word nor the absent parameter, which is not required here, counts as
        // an error.
        EXPECT_TRUE(v.IsValid()) << c.query;
    }
}

// The number is cut to 16 bits before the range check: 70000 - 65536 = 4464, which lies within 1
// to 65535 and is accepted, although 70000 itself does not.
TEST(WebValidation, SixteenBitNumbersReadTheirLeadingDigitsAndCheckTheRange) {
    struct {
        const char* query;
        unsigned short min, max;
        // Expected both as the result of GetUInt16 and as IsValid afterwards, since a refused
        // reading leaves its error in the validator.
        bool ok;
        // The output is written on failure too: 12 stays although the maximum is 11, and a missing
        // required parameter leaves the default 7.
        unsigned short value;
        const char* error;
    } cases[] = {
        {"n=12abc", 1, 65535, true, 12, ""},
        {"n=70000", 1, 65535, true, 4464, ""},                 // cut to 16 bits
        {"n=99999999999999999999", 0, 65535, true, 65535, ""}, // (10^20 - 1) mod 65536, no overflow
        {"n=abc", 1, 65535, false, 0, "n - Value not between min and max"},
        {"n=12", 1, 11, false, 12, "n - Value not between min and max"},
        {"x=1", 1, 65535, false, 7, "n -  Required value not set"},
    };
    for (const auto& c : cases) {
        const std::string q = c.query;
        const WebServer::Request r = Query(q);
        pWebService::WebValidation v(nullptr, &r, true);
        unsigned short out = 0;
        EXPECT_EQ(v.GetUInt16("n", out, c.min, c.max, 7, true), c.ok) << c.query;
        EXPECT_EQ(out, c.value) << c.query;
        EXPECT_EQ(v.Errors(), c.error) << c.query;
        EXPECT_EQ(v.IsValid(), c.ok) << c.query;
    }
}

// Errors pile up in the validator in the order of the reads, and Validate turns them into one
// reply. The subKey is present and adds nothing; the other two are joined by a bare newline.
TEST(WebValidation, CollectedErrorsMakeTheValidationReply) {
    const WebServer::Request r = Query("m=SETINIVAL&subKey=k");
    pWebService::WebValidation v(nullptr, &r, true);
    std::string s;
    v.GetStr("subKey", s, "", true);
    v.GetStr("valueName", s, "", true);
    v.GetStr("value", s, "", true);
    std::string out;
    EXPECT_FALSE(v.Validate(out));
    // The whole text is compared, so member order and line ends count. The "msg" member repeats
    // the request's m value.
    EXPECT_EQ(out,
              "{\r\n\t\"m\": \"VALIDATION_ERROR\",\r\n\t\"ver\": \"2.0\",\r\n\t\"msg\": \"SETINIVAL\",\r\n\t\"error\": "
              "\"valueName -  Required value not set\nvalue -  Required value not set\"\r\n}");

    const WebServer::Request ok = Query("a=1");
    pWebService::WebValidation w(nullptr, &ok, true);
    EXPECT_TRUE(w.CheckOr(false, true, true));
    // The check fails, yet Validate below still succeeds: with false as the last argument a failed
    // check is returned but not recorded. With true, as in the second CheckOr, it becomes an
    // error.
    EXPECT_FALSE(w.CheckAnd(true, false, false));
    EXPECT_TRUE(w.Validate(out));
    EXPECT_FALSE(w.CheckOr(false, false, true));
    EXPECT_FALSE(w.Validate(out));
    EXPECT_NE(out.find("\"error\": \"CheckOr: Required value missing\""), std::string::npos);
}

// One or two labels are filled up to three with "*", three stay, and four lose their first, so
// "dev.user.example.ext" gives the same entry as "user.example.ext". The five-label name and the
// empty one come back unchanged.
TEST(WebLocalServices, AnAccessDomainIsWidenedByItsNumberOfLabels) {
    struct {
        const char* domain;
        const char* entry;
    } cases[] = {
        {"ext", "*.*.ext"},
        {"example.ext", "*.example.ext"},
        {"user.example.ext", "user.example.ext"},
        {"dev.user.example.ext", "user.example.ext"},
        {"a.dev.user.example.ext", "a.dev.user.example.ext"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pWebService::WidenAccessDomain(c.domain), c.entry) << c.domain;
}

// The name is echoed and the three members stay in the reply as empty strings instead of being
// left out.
TEST(WebCertDetails, AnEmptyNameAnswersTheThreeEmptyMembers) {
    EXPECT_EQ(pWebService::CertDetails(""),
              "{\n\t\"m\":\t\"CERTDETAILSREPLY\",\n\t\"name\":\t\"\",\n\t\"region\":\t\"\",\n"
              "\t\"orgId\":\t\"\",\n\t\"email\":\t\"\"\n}");
}

TEST(LogBundle, TheSettingsCopyHidesTheTokenAndOnlyLogFilesGoIn) {
    // The token stands here in two spellings, one plain and one indented, quoted and with spaces
    // around the equals sign. Two keys merely contain its name, and the last line has no line end.
    const std::string settings =
        "[Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service]\r\n"
        "WebToken=0123456789abcdef0123456789abcdef\r\n"
        "WebPorts=17780\r\n"
        "  \"WebToken\" = secret\n"
        "NotWebToken=visible\n"
        "WebTokenX=visible";
    const std::string masked = pWebService::MaskedSettings(settings);
    EXPECT_EQ(masked.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(masked.find("secret"), std::string::npos);
    // The mask replaces the value and keeps the line's own ending.
    EXPECT_NE(masked.find("WebToken=****\r\n"), std::string::npos);
    // The key must match as a whole: a longer name that ends or begins with WebToken keeps its
    // value.
    EXPECT_NE(masked.find("NotWebToken=visible\n"), std::string::npos);
    EXPECT_NE(masked.find("WebTokenX=visible"), std::string::npos);
    EXPECT_NE(masked.find("WebPorts=17780\r\n"), std::string::npos);

    // A name qualifies by ending in ".log", or in ".log" with a number after it as in
    // "TavoriaPlatform.log.1".
    for (const char* name : {"TavoriaPlatform.log", "TavoriaPlatformEvents.log", "TavoriaPlatform.log.1", "SIEMlog.log"})
        EXPECT_TRUE(pWebService::IsLogFileName(name)) << name;
    // Near misses: ".log" and ".hidden.log" begin with a dot, "x.logger" goes on after the ending,
    // and "catalog" has the letters without the dot. The settings file is refused here as well,
    // under its own name.
    for (const char* name : {"TavoriaLogs.zip", "HKCU_registry.ini", ".log", "keys.pem", "x.logger", ".hidden.log", "catalog"})
        EXPECT_FALSE(pWebService::IsLogFileName(name)) << name;
}

}  // namespace
