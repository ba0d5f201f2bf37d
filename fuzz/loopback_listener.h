// A listener of the fuzzer's own on the loopback addresses, apart from the layer's sockets.
#pragma once

// The one port that connects of a fuzzed run may reach; every other connect is refused.
enum { kFuzzPort = 47135 };

// Listens on 127.0.0.1 and ::1 at kFuzzPort where it can; false when neither could be had.
bool FuzzListenOnLoopback(void);
// Accepts and closes every connection waiting, so the backlog never fills.
void FuzzDrainLoopback(void);
