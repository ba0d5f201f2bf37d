// The host's entry point: the IPsec provider the tool answers with, and the UTF-8 argument
// vector as wide strings, handed to wmain.
#include "platform/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/compat_utf8.h"

#include <string.h>
#include <string>
#include <vector>

int wmain(int argc, WCHAR **argv);

int main(int argc, char **argv)
{
    std::vector<std::wstring> arguments;
    std::vector<WCHAR *> wargv;

    CompatSetIpsecProvider(CompatHostIpsecProvider());
    for (int i = 0; i < argc; ++i)
        arguments.push_back(CompatUtf8ToWide(argv[i], strlen(argv[i]), 0xFFFD));
    for (std::wstring &argument : arguments)
        wargv.push_back(&argument[0]);
    wargv.push_back(NULL);
    return wmain(argc, wargv.data());
}
