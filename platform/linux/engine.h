// The filtering engine of the Linux provider: its calls for the provider's table, and the
// memory its answers are made of. Every answer is one block of engine memory; the parts it
// points to are owned by that block and released with it.
#pragma once
#include "platform/win32.h"

#include <vector>

struct LinuxBlock {
    std::vector<void *> parts;
    bool fIncomplete = false; // a part could not be allocated: the answer must not go out
};

// A zeroed part of the block's answer; NULL, and the block marked incomplete, when there is no
// memory for it (the layer's hook may say so, as for any call that can fail).
void *LinuxBlockPart(LinuxBlock *block, size_t count, size_t size);
template <typename T> T *Part(LinuxBlock *block, size_t count = 1)
{
    return (T *)LinuxBlockPart(block, count, sizeof(T));
}

DWORD LinuxEngineOpen(const wchar_t *serverName, UINT32 authnService,
                      SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                      HANDLE *engineHandle);
DWORD LinuxEngineClose(HANDLE engineHandle);
DWORD LinuxFilterCreateEnumHandle(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                  HANDLE *enumHandle);
DWORD LinuxFilterEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned);
DWORD LinuxFilterDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle);
DWORD LinuxSaContextCreateEnumHandle(HANDLE engineHandle,
                                     const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                     HANDLE *enumHandle);
DWORD LinuxSaContextEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                         IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned);
DWORD LinuxSaContextDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle);
DWORD LinuxIkeextSaGetById(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa);
void LinuxFreeMemory(void **p);
