// The signed payload of the device-metadata upload, and an identity that cannot sign it.

#include "StoreFixture.h"

#include "RegistryRequest.h"

#include <gtest/gtest.h>

TEST(RegistryMetadata, MetadataPayloadDropsPlusSignsAndRightQuotes) {
    const std::string metadata = "{\"os\":\"Debian 12+\",\"hostname\":\"Bob\xE2\x80\x99s box\"}";
    EXPECT_EQ(RegistryRequest::BuildDeviceMetadataPayload("Laptop.Bob.acme.tcom", metadata, "a+b"),
              R"({"sdn":"laptop.bob.acme.tcom","device_data":{"metadata":"{\"os\":\"Debian 12\",\"hostname\":\"Bobs box\"}"},"random":"ab"})");
}

// Its own HOME and empty stores.
class RegistryMetadataStores : public keytest::StoreFixture {};

TEST_F(RegistryMetadataStores, AnIdentityWithoutACertificateSendsNothing) {
    EXPECT_EQ(RegistryRequest::SendDeviceMetadata("laptop.alice.acme.tcom", "{}"), RegistryRequest::AuthenticationError);
}
