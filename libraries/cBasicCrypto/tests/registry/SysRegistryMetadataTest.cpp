// The device-metadata upload against the registry double (EnrolFixture.h).

#include "EnrolFixture.h"

#include "DeviceMetadata.h"

#include <cjson/cJSON.h>

using namespace enroltest;

namespace {

class SysRegistryMetadata : public SysRegistryEnrol {};

// One identity is installed and two names send the same facts, so the first upload must be signed
// and accepted while the second fails for want of a key. The facts hold a "+" and a typographic
// apostrophe, two texts that the upload drops from the message.
TEST_F(SysRegistryMetadata, MetadataUploadCarriesTheDeviceFactsSigned) {
    InstallIdentity("id-alice-laptop");
    DeviceMetadata facts;
    facts.platform = "linux";
    facts.osName = "Debian GNU/Linux";
    facts.osVersion = "12+deb12u1";
    facts.hostname = "Alice\xE2\x80\x99s laptop";
    facts.swVersion = "1.2.3";
    facts.firewall = 1;
    std::string json;
    facts.PackJSON(json);
    VerboseLog log;
    // The trailing underscore is there because unsigned is a keyword.
    int sent = -1, unsigned_ = -1;
    Dev([&] {
        sent = RegistryRequest::SendDeviceMetadata(kLaptop, json);
        unsigned_ = RegistryRequest::SendDeviceMetadata("desk.alice.acme.tcom", json);
    });
    // On success the call returns the length of the reply body, here 15 for {"result":"ok"}.
    EXPECT_EQ(sent, static_cast<int>(std::string(R"({"result":"ok"})").size()));
    EXPECT_EQ(unsigned_, RegistryRequest::AuthenticationError);
    const auto uploads = OfRoute(Made(), "devices/metadata");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].status, 200);  // the double verified the signature
    EXPECT_EQ(uploads[0].path, "/api/v1/devices/ABCDE-12345-FGHIJ/metadata");
    const std::string payload = uploads[0].form.at("message");
    // Builds the text the double should have received by cutting both sequences out of the packed
    // JSON: "12+deb12u1" becomes "12deb12u1".
    std::string expected = json;
    for (const std::string& gone : {std::string("+"), std::string("\xE2\x80\x99")})
        for (size_t at; (at = expected.find(gone)) != std::string::npos;)
            expected.erase(at, gone.size());
    cJSON* parsed = cJSON_Parse(payload.c_str());
    ASSERT_NE(parsed, nullptr) << payload;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(parsed, "device_data");
    const cJSON* metadata = cJSON_GetObjectItemCaseSensitive(data, "metadata");
    // The facts travel as a JSON text inside a string member, not as a nested object. A missing
    // "device_data" also ends here, since cJSON looks up members of a null object as null.
    ASSERT_TRUE(cJSON_IsString(metadata));
    EXPECT_EQ(std::string(metadata->valuestring), expected);
    EXPECT_NE(expected.find("12deb12u1"), std::string::npos);
    EXPECT_NE(expected.find("Alices laptop"), std::string::npos);
    cJSON_Delete(parsed);
    EXPECT_EQ(OfRoute(Made(), "authenticate/sdn").size(), 1u);
    EXPECT_EQ(log.lines.Count(Log::EVENT, "DeviceMetadata [alice.acme.tcom][org1][ABCDE-12345-FGHIJ] Success!"), 1);
    EXPECT_EQ(log.lines.Count(Log::ERR, "SendDeviceMetadata SIGNATURE FAILED using identity: desk.alice.acme.tcom"), 1);
    ExpectNothingSecretLogged(log, {});
}

}  // namespace
