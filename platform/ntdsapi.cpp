// DsMakeSpnW: service principal names of the form class/instance[:port][/service].
#include "platform/win32.h"
#include "platform/compat_internal.h"

#include <string>
#include <wchar.h>

DWORD DsMakeSpnW(LPCWSTR ServiceClass, LPCWSTR ServiceName, LPCWSTR InstanceName,
                 USHORT InstancePort, LPCWSTR Referrer, DWORD *pcSpnLength, LPWSTR pszSpn)
{
    DWORD code = 0;
    std::wstring spn;
    DWORD needed = 0;

    (void)Referrer; // only used for a service named by an IP address, which no caller does
    if (CompatCallFails("DsMakeSpnW", &code))
        goto Failed;
    code = ERROR_INVALID_PARAMETER;
    if (ServiceClass == NULL || ServiceName == NULL || pcSpnLength == NULL)
        goto Failed;

    // Without an instance name the service name is the instance, and is not repeated.
    spn = std::wstring(ServiceClass) + L"/" + (InstanceName != NULL ? InstanceName : ServiceName);
    if (InstancePort != 0)
        spn += L":" + std::to_wstring(InstancePort);
    if (InstanceName != NULL && wcscmp(InstanceName, ServiceName) != 0)
        spn += std::wstring(L"/") + ServiceName;

    needed = (DWORD)spn.size() + 1;
    if (pszSpn == NULL || *pcSpnLength < needed) {
        *pcSpnLength = needed;
        code = ERROR_BUFFER_OVERFLOW;
        goto Failed;
    }
    wmemcpy(pszSpn, spn.c_str(), needed);
    *pcSpnLength = needed;
    return ERROR_SUCCESS;

Failed:
    WSASetLastError((int)code);
    return code;
}
