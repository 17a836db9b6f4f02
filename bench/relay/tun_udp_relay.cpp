// The least a userspace tunnel can do: packets read from a TUN device leave as UDP datagrams to
// the peer, datagrams from the peer are written to the device; no cipher, no batching, blocking
// calls. Its round trip is the floor that the thread hand-overs of any such tunnel add to the
// bare link on this machine, measured beside the daemon's tunnel in the same run.
//
//   tav_tun_relay threads|single DEVICE LOCAL_ADDR PEER_ADDR PORT
//
// "threads": one thread per direction (each packet wakes the thread of its direction);
// "single": one thread polls both, so a reply the kernel queues on the device while the thread
// writes the request is read in the same turn. Runs until killed; the device goes with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int OpenTun(const char* name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenUdp(const char* local, const char* peer, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in b = a;
    if (inet_pton(AF_INET, local, &a.sin_addr) != 1 || inet_pton(AF_INET, peer, &b.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One packet from `from` to `to`; false when `from` has nothing (non-blocking) or failed.
bool Move(int from, int to, char* buf, size_t size) {
    ssize_t n = read(from, buf, size);
    if (n <= 0) return false;
    (void)!write(to, buf, static_cast<size_t>(n));
    return true;
}

void Pump(int from, int to) {
    static thread_local char buf[65536];
    for (;;)
        if (!Move(from, to, buf, sizeof buf) && errno != EINTR && errno != EAGAIN) return;
}

void Single(int tun, int udp) {
    static char buf[65536];
    fcntl(tun, F_SETFL, fcntl(tun, F_GETFL) | O_NONBLOCK);
    fcntl(udp, F_SETFL, fcntl(udp, F_GETFL) | O_NONBLOCK);
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Drain both until neither has anything: a write to one may have queued a packet on the other.
        for (bool moved = true; moved;) {
            moved = Move(tun, udp, buf, sizeof buf);
            moved = Move(udp, tun, buf, sizeof buf) || moved;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[1], "threads") != 0 && std::strcmp(argv[1], "single") != 0)) {
        std::fprintf(stderr, "usage: %s threads|single DEVICE LOCAL_ADDR PEER_ADDR PORT\n", argv[0]);
        return 2;
    }
    int tun = OpenTun(argv[2]);
    int udp = OpenUdp(argv[3], argv[4], std::atoi(argv[5]));
    if (tun < 0 || udp < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::strcmp(argv[1], "single") == 0) {
        Single(tun, udp);
    } else {
        std::thread up(Pump, tun, udp);
        Pump(udp, tun);
        up.join();
    }
    return 1;
}
