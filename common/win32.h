// The platform, as the core sees it.
#pragma once
#ifdef _WIN32
#include <winsock2.h> // ahead of windows.h, always
#include <windows.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <fwpmu.h>
#include <ntdsapi.h>
#include <strsafe.h>
#ifdef __MINGW32__
// mingw's C++ runtime switches its wide printf to the ISO rules, where "%s" is narrow;
// the console keeps the platform's own, where "%s" is wide and "%S" narrow.
#define vwprintf __ms_vwprintf
#endif
#ifdef KESTRAVA_DEFINE_FWP_IDENTIFIERS
// mingw's SDK has none of the identifiers; the host layer's one definition serves it too.
#include "platform/fwp_identifiers.h"
#endif
#else
#include "platform/win32.h"
#endif
