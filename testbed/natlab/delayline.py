#!/usr/bin/env python3
# A userspace delay line for a router namespace of the test bed (this kernel has no netem).
#
#   delayline.py TUN ADDRESS=MS [ADDRESS=MS ...]
#
# Creates the TUN device TUN (no packet information header), prints "ready" once it exists, and
# then holds every IPv4 packet read from it for the delay of its destination address (0 for any
# other) before writing it back to the same device. The router sends the packets to be delayed
# into TUN (a route of its own table) and takes the packets coming out of TUN through its main
# table (a rule on the input interface TUN), so each one passes once. Ends on SIGTERM, or when
# the process that started it kills it.
import fcntl, heapq, os, socket, struct, sys, threading, time

TUNSETIFF = 0x400454ca
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000

def main():
    name = sys.argv[1]
    delays = {}
    for item in sys.argv[2:]:
        address, ms = item.split('=')
        delays[socket.inet_aton(address)] = float(ms) / 1000.0
    fd = os.open('/dev/net/tun', os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', name.encode(), IFF_TUN | IFF_NO_PI))
    print('ready', flush=True)
    queue, lock, wake = [], threading.Lock(), threading.Event()

    def writer():
        while True:
            with lock:
                due = queue[0][0] if queue else None
            now = time.monotonic()
            if due is None or due > now:
                wake.wait(None if due is None else due - now)
                wake.clear()
                continue
            with lock:
                _, _, packet = heapq.heappop(queue)
            os.write(fd, packet)

    threading.Thread(target=writer, daemon=True).start()
    serial = 0
    while True:
        packet = os.read(fd, 65536)
        if len(packet) < 20 or packet[0] >> 4 != 4:
            continue
        serial += 1
        with lock:
            heapq.heappush(queue, (time.monotonic() + delays.get(packet[16:20], 0.0), serial, packet))
        wake.set()

if __name__ == '__main__':
    main()
