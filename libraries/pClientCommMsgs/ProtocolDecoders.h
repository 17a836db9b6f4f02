#pragma once

// The daemon's message factory: every message type that the daemon can receive, each under its
// class's CreateAndUnPack, with each class's `inited` flag set to the result of its registration.
// Types that can only be sent (PlatformStatusInfo 55, UpdateGateway 86) are never registered, so
// a received one is dropped by the factory.
//
// Only the daemon calls it, once, before it receives anything; the watchdog registers no decoder.
// Later calls do nothing. The registrations of the protocol messages come first, then the
// closing registration of type 0 (which moves them into the factory), then the base and
// secure-link messages.

void RegisterProtocolDecoders();
