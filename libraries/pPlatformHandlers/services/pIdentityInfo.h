#pragma once
// One local identity of the device: a secure name whose personal certificate lies in
// "Tavoria-My", with what the account's connect server has told the device about it.
//
// Client services owns the records. Every other user pins a record (LockDelete, usually through
// IdentityDeleteLocker) while it works on it outside the identity map's lock. A record taken out
// of service is handed to DeleteInstance, which retires it (removes its account socket) once no
// pin remains; it never blocks on a thread that pins or unpins, it gives up and is retried by the
// next call. A retired record is not destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AccountId.h"
#include "AccountInfo.h"
#include "BasePeerInfo.h"
#include "DomainInfo.h"
#include "IPAddr.h"
#include "Mutex.h"
#include "PeerUserInfo.h"
#include "SecureName.h"
#include "SecureNameList.h"
#include "SecureNamePair.h"
#include "TimeClass.h"

class BaseMessage;
class Binary;
class CNameReply;
class DeviceStatusReply;
class DevicesReply;
class GatewaysReply;
class PeerDevicesReply;
class PeersReply;
class SystemStatusReply;
class WebMessage;
class DomainPolicy;
class PeerInfoMsg;
class RelayListMsg;
class UpdateImage;
class UpdateMessage;
class pCSSocket;

class pIdentityInfo {
public:
    // Bits of ReadCache.
    enum CacheType : unsigned int {
        kCacheAccount = 0x01,
        kCachePeerUsers = 0x04,
        kCacheDomain = 0x08,
        kCacheParameters = 0x40,
        kCacheAll = 0x7F,
    };
    // A record without parameters file: its cache counts as out of date at the first login.
    static constexpr long long kDefaultTimeToLive = 3600;
    static constexpr unsigned int kMinimumKeyLength = 256;
    // The maker's support accounts: their cards stay cached whether or not they are peers.
    static constexpr const char* kSupportUsers[2] = {"support.tavoria.com", "help.tavoria.com"};

    // Pins one record for as long as it lives; filled by client services with a pinned record.
    class IdentityDeleteLocker {
    public:
        IdentityDeleteLocker() = default;
        ~IdentityDeleteLocker();
        IdentityDeleteLocker(const IdentityDeleteLocker&) = delete;
        IdentityDeleteLocker& operator=(const IdentityDeleteLocker&) = delete;
        pIdentityInfo* mIdentity = nullptr;
    };

    explicit pIdentityInfo(const std::string& name);
    virtual ~pIdentityInfo();
    pIdentityInfo(const pIdentityInfo&) = delete;
    pIdentityInfo& operator=(const pIdentityInfo&) = delete;

    // Hooks of the account updates, in this order. The record itself does nothing with them; the
    // code of peers, avatars and policies overrides them.
    // An account update from the connect server.
    virtual void ProcessUpdateMessage(const UpdateMessage& message);
    // An avatar image.
    virtual void ProcessUpdateImage(const UpdateImage& image);
    // Asks the connect server for the avatar images (name, extension) of a user.
    virtual void HandleIdentityUpdate(const std::string& name, std::vector<std::pair<std::string, std::string>>& images);
    virtual void HandlePolicyAudit(DomainPolicy& policy);

    void ReadCache(unsigned int cacheType);

    // --- Peers of the identity ---
    // Whether the device is one of our own user's or matched by a wildcard of the domain's or the
    // account's peers: "*.*." + its domain, "*." + its user, "*.*.*." + its top-level label. A
    // peer is never matched by its exact device name.
    bool IsMyPeer(const SecureName& peer) const;
    bool ConnectionAllowed(const SecureName& peer) const;
    // Asks the connect server to add a domain (two labels), user (three) or device (four) to the
    // account's peers and records it locally; false, nothing sent, for any other label count.
    bool AddPeer(const DomainName& peer);
    // Asks the connect server to remove a peer user; its answer changes the peers.
    void SendRemoveUser(const DomainName& user);
    // Closes the links to the devices, then reloads the caches.
    void RemovePeersLocally(const std::set<SecureName>& peers);
    // Drops the directory's devices that are no longer peers.
    void CheckDeletedPeers();

    // --- Peer-user cards ---
    bool HasPeerUserInfo(const DomainName& user) const;
    bool GetPeerUserInfo(const DomainName& user, PeerUserInfo& out) const;
    // Stores one card (written to the card cache when new or changed).
    void UpdatePeerInfo(const DomainName& user, const PeerUserInfo& card);
    // Stores the cards, drops the removed users' cards and rewrites the card cache.
    void UpdatePeerUserInfos(const std::map<DomainName, PeerUserInfo>& cards, const std::set<DomainName>& removed);
    // A peer's card pushed at login; asks for the peer's picture when it is missing or older
    // (never on a device whose "DeviceType" is "server").
    void UpdatePeerInfosFromConnect(const PeerInfoMsg& message);

    // --- Peer devices with a live record ---
    // Adds the record when the device has none; an existing record stays as it is.
    void AddConnectedPeer(const SecureName& device, const BasePeerInfo& record);
    // Brings the records up to date from the links when it is due: at once when the set of active
    // VPNs changed, at most every kPeerStatusSeconds while it stays the same, and always when
    // forced. True when it refreshed.
    bool UpdatePeerStatus(bool force);
    static constexpr long long kPeerStatusSeconds = 5;
    // The device class of the peer's services (0 computer, 1 mobile, 2 cloud, 3 server); 4 when
    // the device has no record.
    int GetPeerDeviceType(const SecureName& device) const;
    // The peer's private VPN address as its record holds it; empty without a record.
    std::string GetRemotePrivateAddress(const SecureName& device) const;
    static constexpr int kUnknownDeviceType = 4;

    // --- Avatars: one picture file per user in the device's icon folder ---
    // "<HOME>/.tavoria/cache/icons"
    static std::string AvatarDirectory();
    // Whether the folder holds a ".jpg" picture of the user (any letter case of the name); path
    // gets its full path.
    static bool HasAvatar(const DomainName& user, std::string& path);
    // "icons/peer/" + the file name of the user's ".jpg" picture, or "icons/app/peer.gif".
    static std::string GetUserImageLoc(const DomainName& user);
    // Replaces the user's picture by the bytes (or by the default picture). Refused (false,
    // nothing written or removed) unless the user is a well-formed name and the extension one of
    // jpg, jpeg, png or gif.
    static bool PutAvatar(const DomainName& user, Binary& image, const std::string& extension, bool useDefault);
    static bool IsAvatarName(const std::string& user);
    static bool IsAvatarExtension(const std::string& extension);
    static constexpr const char* kAvatarFolder = "/.tavoria/cache/icons";
    static constexpr const char* kDefaultAvatar = "%/gui/icons/app/peer120.jpg";

    // The parameters file "<HOME>/.tavoria/cache/<full user name>/Parameters".
    void ReadParametersFromCache();
    void WriteParametersToCache() const;
    static void ClearParametersFromCache(const DomainName& user);
    // The file's path, or empty when the full user name cannot be a folder name.
    static std::string ParametersPath(const DomainName& user);
    // The file's payload: u32 time-to-live, then the packed time. Decoding sets both outputs and
    // answers true only when the block holds both.
    static bool DecodeParameters(Binary& block, long long& timeToLive, TimeClass& lastUpdate);
    static void EncodeParameters(Binary& block, long long timeToLive, const TimeClass& lastUpdate);

    // Stores a new time-to-live (rewriting the file when it changed); true when the cache is
    // older than the time-to-live.
    bool NeedsClientCacheUpdate(long long timeToLive);
    void ResetLastCacheUpdate();

    // Asks the connect server for a cache update when one is due (forced: whatever the socket's
    // state and the cache's age); true when asked.
    bool CheckForCacheUpdate(bool force);
    // The registrar behind the identity certificate, read from it on first use.
    std::string GetRegistrar();
    // The symmetric key length of this identity's links: 256 when the domain policy names a
    // key length, else the "DefaultKeyLength" setting.
    unsigned short GetDomainKeyLength() const;
    // Whether the user is a client of this identity as a server (never: nothing adds clients).
    bool HasClient(const DomainName& user) const;

    // --- Relay list of the identity's registrar ---
    // Asks the account's connect server for the list (FindRelayMsg) when the socket is logged in;
    // at most once every kRelayRequestSeconds per registrar.
    void RequestRelayList();
    static constexpr long long kRelayRequestSeconds = 10;
    // Hands a received list to the relay locations (the list stays the caller's); the second
    // argument has no effect.
    void HandleRelayListMsg(RelayListMsg* message, bool viaUdp);
    void LoadRelaysFromCache();

    // --- The local web API's replies about this identity ---
    // Fills the reply its type names (803, 805, 808, 809, 814, 816, 824, 825); false, the reply
    // untouched, for any other type, and false when the device status finds no live link.
    bool FillInMessage(WebMessage& reply) const;
    // The own user's devices (empty reply name) or the named peer user's.
    bool FillInMessage(DevicesReply& reply) const;
    bool FillInMessage(PeerDevicesReply& reply) const;
    bool FillInMessage(PeersReply& reply) const;
    // After a forced peer-status refresh: false when the device has no live record or its record
    // has no local private address (no VPN).
    bool FillInMessage(DeviceStatusReply& reply) const;
    bool FillInMessage(SystemStatusReply& reply) const;
    bool FillInMessage(CNameReply& reply) const;
    bool FillInMessage(GatewaysReply& reply) const;
    // The domain's CNAMEs turned round: each target gets the CNAMEs that point to it.
    void AddRegisteredCNames(std::map<SecureName, std::set<DomainName>>& out) const;
    // "1 days, 1 hrs 1 mins 1 secs": days only from one day, hours above 3599 s, minutes above
    // 59 s of what is left, always the seconds.
    static std::string DurationText(long long seconds);
    // Milliseconds with the thousands set apart: "045 msecs", "1,234 msecs".
    static std::string RoundTripText(const TimeClass& rtt);

    // The account's connect-server socket with a counted reference (given back through
    // ReleaseConnectServer), or null.
    pCSSocket* GetMyConnectServer() const;
    static void ReleaseConnectServer(pCSSocket* socket);
    // False when the account has no socket; otherwise whether the socket sent the message.
    bool SendMessage(const BaseMessage& message) const;
    bool IsConnected() const;
    void CloseConnection();

    static void LockDelete(const pIdentityInfo* record);
    static void UnlockDelete(const pIdentityInfo* record);
    // The pin count of a record, 0 when it is not pinned.
    static unsigned int DeleteLockCount(const pIdentityInfo* record);
    // Hands a record over for retirement; null only retries the records waiting.
    static void DeleteInstance(pIdentityInfo* record);

    SecureName mLocalName;
    AccountInfo mAccountInfo;
    DomainInfo mDomainInfo;
    std::string mEmail;
    BasicCrypto::AccountId mAccountId{"", "", ""};
    mutable Mutex mAccountMutex;
    mutable Mutex mDomainMutex;
    // The peer-user cards of the account: those of its known peers and its own.
    mutable Mutex mPeerUserInfosMutex;
    std::map<DomainName, PeerUserInfo> mPeerUserInfos;
    long long mTimeToLive = kDefaultTimeToLive;
    TimeClass mLastUpdate;
    // The peer devices that have a live record.
    SecureNameList<BasePeerInfo> mConnectedPeers;
    std::atomic<int32_t> mTeardownCount{0};
    unsigned int mDefaultKeyLength = kMinimumKeyLength;
    // The users this identity serves as a server; nothing adds any.
    mutable Mutex mServerClientsMutex;
    std::set<DomainName> mServerClientInfos;
    // The active links (name pair -> address pair) at the last peer-status refresh, and when it
    // ran (the epoch until the first).
    mutable Mutex mPeerStatusMutex;
    std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>> mLastActiveVpns;
    TimeClass mLastPeerStatusUpdate;

private:
    void ReadPeerUserCards();

    mutable Mutex mRegistrarMutex;
    std::string mRegistrar;

    static std::map<const pIdentityInfo*, unsigned int> mDeleteLocks;
    static Mutex mDeleteMutex;
};
