#pragma once
// Socket buffer sizes of the UDP descriptors on the data path.

// Gives a UDP descriptor room for the bursts that batches send and receive: kUdpBufferBytes
// each way (beyond the system's limit where the process may, as root can). Failures leave the
// system's sizes.
inline constexpr int kUdpBufferBytes = 4 * 1024 * 1024;
void EnlargeUdpBuffers(int fd);
