// Users' pictures in the device's icon folder: where they are stored, how they are found, and
// that a pushed picture never chooses where root writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Binary.h"
#include "HostileHome.h"
#include "MutexLocker.h"
#include "ServicesTestSupport.h"
#include "UpdateImage.h"
#include "pIdentityInfo.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;

// A device name. The part after its first label, alice.acme.tcom, is the user whose picture the
// tests expect on disk.
constexpr const char* kAlice = "laptop.alice.acme.tcom";

// Takes the length from the string, not from a terminating NUL, so a NUL inside the bytes doesn't
// cut the picture short.
Binary Picture(const std::string& bytes) {
    return Binary(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

// The sender is fixed and is no device of alice. A test that depends on the sender has to
// overwrite it afterwards.
UpdateImage Pushed(const std::string& user, const std::string& extension, const std::string& bytes) {
    UpdateImage image;
    image.senderCommonName = "connect.acme.tcom";
    image.mUserName = user;
    image.mFileExtension = extension;
    image.mImage = Picture(bytes);
    return image;
}

// Returns full paths of files and directories at any depth. A folder that can't be opened sets ec
// and gives an empty set instead of throwing.
std::set<std::string> Files(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) names.insert(entry.path().string());
    return names;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Avatars = IdentityTest;

TEST_F(Avatars, PicturesAreStoredUnderTheLowerCaseUserAndFoundAsTheLookupsSay) {
    pIdentityInfo identity(kAlice);
    const std::string folder = pIdentityInfo::AvatarDirectory();
    EXPECT_EQ(folder, mHome.Path() + "/.tavoria/cache/icons");

    identity.ProcessUpdateImage(Pushed("Bob.ACME.tcom", "jpg", "bob-picture"));
    identity.ProcessUpdateImage(Pushed("carol.acme.tcom", "png", "carol-png"));
    // The leading "*." is not part of the stored name: this picture is expected as
    // erin.acme.tcom.jpg.
    identity.ProcessUpdateImage(Pushed("*.erin.acme.tcom", "jpg", "erin"));
    // The own user's picture goes to the same folder; without a user name the sender's is meant.
    UpdateImage own = Pushed("", "jpg", "alice-own");
    // With no user name, phone.alice.acme.tcom loses its device label and the picture lands in
    // alice.acme.tcom.jpg.
    own.senderCommonName = "phone.alice.acme.tcom";
    identity.ProcessUpdateImage(own);
    // Must be checked here, because the next push overwrites the same file.
    EXPECT_EQ(Content(folder + "/alice.acme.tcom.jpg"), "alice-own");
    identity.ProcessUpdateImage(Pushed("alice.acme.tcom", "jpg", "alice"));
    {
        // Written past pIdentityInfo to get an upper-case extension on disk. The temporary stream
        // closes at the end of the statement, so the bytes are there before the lookups.
        std::ofstream(folder + "/dave.acme.tcom.JPG") << "dave";
    }
    Binary none;
    pIdentityInfo::PutAvatar(DomainName("frank.acme.tcom"), none, "gif", false);  // marks the listing stale

    EXPECT_EQ(Content(folder + "/bob.acme.tcom.jpg"), "bob-picture");
    EXPECT_EQ(Content(folder + "/erin.acme.tcom.jpg"), "erin");
    EXPECT_EQ(Content(folder + "/alice.acme.tcom.jpg"), "alice");
    // The two lookups may disagree. For dave's .JPG, HasAvatar says no while GetUserImageLoc still
    // names the file; carol's .png counts for neither, so she gets the default peer.gif.
    const struct {
        const char* user;
        bool hasAvatar;
        const char* location;
    } cases[] = {
        {"bob.acme.tcom", true, "icons/peer/bob.acme.tcom.jpg"},
        {"BOB.Acme.TCOM", true, "icons/peer/bob.acme.tcom.jpg"},
        {"carol.acme.tcom", false, "icons/app/peer.gif"},  // only ".jpg" pictures count
        {"dave.acme.tcom", false, "icons/peer/dave.acme.tcom.JPG"},
        {"erin.acme.tcom", true, "icons/peer/erin.acme.tcom.jpg"},
        {"zed.acme.tcom", false, "icons/app/peer.gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        std::string path;
        EXPECT_EQ(pIdentityInfo::HasAvatar(DomainName(c.user), path), c.hasAvatar);
        if (c.hasAvatar) {
            // rfind with position 0 can match only at the start, so this tests that the path
            // begins with the folder. GetUserImageLoc instead gives a location relative to
            // "icons/".
            EXPECT_EQ(path.rfind(folder + "/", 0), 0u);
        }
        EXPECT_EQ(pIdentityInfo::GetUserImageLoc(DomainName(c.user)), c.location);
    }

    // A new ".jpg" replaces the user's picture of any extension, and the next lookup sees it.
    identity.ProcessUpdateImage(Pushed("carol.acme.tcom", "jpg", "carol-jpg"));
    EXPECT_FALSE(fs::exists(folder + "/carol.acme.tcom.png"));
    std::string path;
    EXPECT_TRUE(pIdentityInfo::HasAvatar(DomainName("Carol.acme.tcom"), path));
    EXPECT_EQ(path, folder + "/carol.acme.tcom.jpg");
    EXPECT_EQ(Content(path), "carol-jpg");
}

TEST_F(Avatars, APictureOfAUserWithACardStampsTheCard) {
    pIdentityInfo identity(kAlice);
    {
        // The card must exist before the push. The inner block releases the mutex before the
        // identity is called again.
        MutexLocker lock(&identity.mPeerUserInfosMutex);
        identity.mPeerUserInfos[DomainName("bob.acme.tcom")] = PeerUserInfo();
    }
    UpdateImage image = Pushed("bob.acme.tcom", "jpg", "bob");
    image.mTimeStamp = TimeClass(-100);
    identity.ProcessUpdateImage(image);
    PeerUserInfo card;
    ASSERT_TRUE(identity.GetPeerUserInfo(DomainName("bob.acme.tcom"), card));
    EXPECT_EQ(card.mImageTimeStamp, image.mTimeStamp);
    // Filled by Read rather than from the identity's map, so the stamp must also have reached the
    // stored card.
    PeerUserInfo cached;
    EXPECT_FALSE(cached.Read(DomainName("alice.acme.tcom"), DomainName("bob.acme.tcom")));  // false: read
    EXPECT_EQ(cached.mImageTimeStamp, image.mTimeStamp);
}

TEST_F(Avatars, AUserOrExtensionThatCouldSteerThePathWritesNothing) {
    pIdentityInfo identity(kAlice);
    const std::string cache = mHome.Path() + "/.tavoria/cache";
    // std::string fields with explicit lengths keep the embedded NULs. As plain C strings, "jpg\0"
    // would shrink to the valid "jpg" and its case would prove nothing.
    const struct {
        std::string user;
        std::string extension;
    } cases[] = {
        {"../evil", "jpg"},
        {"../../etc/evil.acme.tcom", "jpg"},
        {"sub/bob.acme.tcom", "jpg"},
        {"/tmp/bob", "jpg"},
        {std::string("bob\0.acme.tcom", 14), "jpg"},
        {"bob..acme.tcom", "jpg"},
        {".hidden", "jpg"},
        {"bob.acme.tcom", "../jpg"},
        {"bob.acme.tcom", "jpg/x"},
        {"bob.acme.tcom", std::string("jpg\0", 4)},
        {"bob.acme.tcom", "exe"},
        {"bob.acme.tcom", ""},
        {"bob.acme.tcom", "/jpg"},
    };
    for (const auto& c : cases) identity.ProcessUpdateImage(Pushed(c.user, c.extension, "bad"));
    Binary bytes = Picture("bad");
    // PutAvatar is also called directly, so it has to refuse a bad user or extension by itself.
    EXPECT_FALSE(pIdentityInfo::PutAvatar(DomainName("../x"), bytes, "jpg", false));
    EXPECT_FALSE(pIdentityInfo::PutAvatar(DomainName("x.acme.tcom"), bytes, "sh", false));

    std::set<std::string> made = Files(mHome.Path());
    // The icons folder itself may have been created, but nothing may be in it.
    for (const std::string& path : made)
        EXPECT_TRUE(path.find("/.tavoria/cache/icons") == std::string::npos || path == cache + "/icons") << path;
    EXPECT_FALSE(fs::exists(mHome.Path() + "/.tavoria/evil.jpg"));
    // Where "../evil" would land if joined to the icons folder: icons/../evil.jpg is
    // cache/evil.jpg.
    EXPECT_FALSE(fs::exists(cache + "/evil.jpg"));

    // The good form still works, with the extension's own letters.
    identity.ProcessUpdateImage(Pushed("bob.acme.tcom", "PNG", "good"));
    EXPECT_EQ(Content(cache + "/icons/bob.acme.tcom.PNG"), "good");
}

TEST_F(Avatars, ALinkThatTheHomesUserPlantedIsNeverWrittenThrough) {
    testsupport::HostileHome home;
    // Taken before anything is planted and compared after each attempt, so it must not cover what
    // the test creates under the home.
    const std::string before = home.Snapshot();
    home.UserDir(".tavoria");
    home.UserDir(".tavoria/cache");
    // Here the icons folder itself is the link, so a picture written by plain path would end up
    // inside the target.
    home.Plant(".tavoria/cache/icons", home.Target());
    pIdentityInfo identity(kAlice);
    identity.ProcessUpdateImage(Pushed("secret", "key", "x"));
    // This name and extension have a form accepted elsewhere, so only the link can be the reason
    // that nothing is written.
    identity.ProcessUpdateImage(Pushed("passwd.acme.tcom", "jpg", "overwritten"));
    EXPECT_EQ(home.Snapshot(), before);

    // A link in place of a picture is replaced, never followed.
    fs::remove(home.Home() + "/.tavoria/cache/icons");
    // fs::remove deleted the link and not its target, so a real directory can now take its place.
    home.UserDir(".tavoria/cache/icons");
    home.Plant(".tavoria/cache/icons/bob.acme.tcom.jpg", home.Target() + "/secret.key");
    identity.ProcessUpdateImage(Pushed("bob.acme.tcom", "jpg", "picture"));
    EXPECT_EQ(home.Snapshot(), before);
    // Content follows links, so the check below would also pass for a picture written through the
    // link. This one and the snapshot rule that out.
    EXPECT_FALSE(fs::is_symlink(home.Home() + "/.tavoria/cache/icons/bob.acme.tcom.jpg"));
    EXPECT_EQ(Content(home.Home() + "/.tavoria/cache/icons/bob.acme.tcom.jpg"), "picture");
}

}  // namespace
