// Plain BSD socket calls of the benchmarks, kept apart from the Win32 declarations.
#pragma once

// Connects a TCP socket to 127.0.0.1:port (host byte order) and closes it; false on failure.
bool PlainConnectClose(unsigned short port);
