/*
 * Cuts an IPv4 packet that exceeds the MTU into fragments, each with a copy of the input's header
 * and its own length, offset and more-fragments flag. The checks all come before the first
 * allocation, so a refusal leaves the caller's list as it was.
 */
#include "FragmentHandler.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Log.h"
#include "MutexLocker.h"
#include "w_in_addr.h"

FragmentHandler* FragmentHandler::mSingleton = nullptr;
// Never destroyed: a caller may still ask for the singleton while the process exits.
Mutex& FragmentHandler::mSingletonMutex = *new Mutex();

FragmentHandler::~FragmentHandler() = default;

void FragmentHandler::ThreadIterate() {
    // Slows the loop down should the thread be started after all, so that the error is not logged
    // without pause.
    ThreadSleep(kIdleSleepMs);
    logger.Write(Log::ERR, "****** IcmpHandler::ThreadIterate does nothing, do not start.");
}

std::string FragmentHandler::GetMyClassName() const { return "PacketHandler"; }

FragmentHandler* FragmentHandler::GetSingleton() {
    MutexLocker lock(&mSingletonMutex);
    if (mSingleton == nullptr) {
        logger.Write(Log::DEBUG1, "Create new IcmpHandler\n");
        mSingleton = new FragmentHandler();
    }
    return mSingleton;
}

bool FragmentHandler::_FragmentPacket(std::uint32_t mtu, const IpPacket* packet,
                                      std::vector<IpPacket*>& fragments, std::uint32_t offset) {
    if (packet == nullptr) return false;
    // The whole packet as the view holds it: a readable header of 20 to 60 bytes and a total
    // length that covers the header and lies within the bytes present.
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!packet->GetPacketData(data, length, 0) || (data[0] >> 4) != 4) {
        logger.Write(Log::INFO, "FragmentHandler::_FragmentPacket: dropping a packet that is not whole");
        return false;
    }
    const std::uint32_t total = length;
    const std::uint32_t header = (data[0] & 0x0Fu) * 4u;
    // A packet that fits gives the same false as a refused one; the return value alone does not
    // tell them apart.
    if (total <= mtu) return false;

    // Offsets count units of 8 bytes, so the payload per fragment is rounded down: MTU 1400 less a
    // 20-byte header leaves 1380, hence 1376. An MTU not above the header gives 0 instead of
    // wrapping.
    const std::uint32_t per = mtu > header ? ((mtu - header) & ~7u) : 0;
    const std::uint32_t payload = total - header;
    const std::uint16_t fragWord = tav::LoadBE16(data + 6);
    const std::uint32_t inputOffset = fragWord & IpPacket::kFragOffsetMask;
    // The last fragment starts at the input's offset plus the last multiple of `per`.
    if (per == 0 || inputOffset + ((payload - 1) / per) * (per / 8) > IpPacket::kFragOffsetMask) {
        logger.Write(Log::INFO,
                     "FragmentHandler::_FragmentPacket: cannot fragment header %u, total %u, offset %u at mtu %u",
                     header, total, inputOffset, mtu);
        return false;
    }

    w_in_addr source, destination;
    std::memcpy(&source.s_addr, data + 12, 4);
    std::memcpy(&destination.s_addr, data + 16, 4);
    const auto protocol = static_cast<IpPacket::IpProtocol>(data[9]);
    const bool inputMore = (data[6] & IpPacket::kFlagMF) != 0;

    // 3000 bytes at MTU 1400 carry 2980 bytes of payload, split into 1376, 1376 and 228 at offsets
    // 0, 172 and 344.
    for (std::uint32_t g = 0; g < payload; g += per) {
        const std::uint32_t n = std::min(per, payload - g);
        auto* fragment = new IpPacket();
        fragment->Init(mtu, offset, source, destination, protocol);
        std::uint8_t* out = fragment->mData + fragment->mMemOffset;
        // Overwrites the header that Init set up, so that options and identification match the
        // input; the fields that differ are stored afterwards.
        std::memcpy(out, data, header);
        std::memcpy(out + header, data + header + g, n);
        const bool more = (payload - g > per) || inputMore;
        const std::uint16_t word = static_cast<std::uint16_t>(
            (fragWord & ~(IpPacket::kFragOffsetMask | 0x2000u)) | (more ? 0x2000u : 0u) |
            (inputOffset + g / 8));
        tav::StoreBE16(out + 6, word);
        tav::StoreBE16(out + 2, static_cast<std::uint16_t>(header + n));
        // Runs after the length and offset are stored, so that it works on the final header.
        fragment->PrepareHeader();
        fragments.push_back(fragment);
    }
    return true;
}
