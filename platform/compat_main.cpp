// The host's entry point: the IPsec provider the tool answers with, and the UTF-8 argument
// vector as wide strings, handed to wmain.
#include "platform/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/compat_utf8.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

int wmain(int argc, WCHAR **argv);

int main(int argc, char **argv)
{
    std::vector<std::wstring> arguments;
    std::vector<WCHAR *> wargv;

    // A standard descriptor the caller closed would go to the first socket the tool opens, and
    // the output with it: each closed one is opened on /dev/null before anything else.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            abort();
    }
    CompatSetIpsecProvider(CompatHostIpsecProvider());
    for (int i = 0; i < argc; ++i)
        arguments.push_back(CompatUtf8ToWide(argv[i], strlen(argv[i]), 0xFFFD));
    for (std::wstring &argument : arguments)
        wargv.push_back(&argument[0]);
    wargv.push_back(NULL);
    return wmain(argc, wargv.data());
}
