// The scripted IKE daemon of the tests.
#include "tests/support/vici_fake.h"
#include "platform/linux/vici.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex gCommandsLock;

bool ReadPacket(int fd, ViciPacket *packet)
{
    uint8_t h[4];
    if (recv(fd, h, 4, MSG_WAITALL) != 4)
        return false;
    const size_t n = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
    if (n == 0 || n > VICI_MAX_PACKET)
        return false;
    std::string body(n, '\0');
    return recv(fd, &body[0], n, MSG_WAITALL) == (ssize_t)n &&
           ViciParsePacket(body.data(), body.size(), packet);
}

void SendPacket(int fd, int type, const std::string &name, const std::string &message)
{
    ViciPacket p;
    std::string wire;

    p.type = type;
    p.name = name;
    p.message = message;
    if (ViciFramePacket(p, &wire))
        (void)!send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
}

} // namespace

ViciFakeDaemon::ViciFakeDaemon(std::map<std::string, Script> scripts) : scripts_(std::move(scripts))
{
    char dir[] = "/tmp/kestrava-vici-XXXXXX";
    if (mkdtemp(dir) != NULL)
        folder_ = dir;
    path_ = folder_ + "/charon.vici";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    // Reachable for a test that drops its privileges, as the daemon's own socket is for root.
    chmod(folder_.c_str(), 0755);
    if (bind(listener_, (sockaddr *)&a, sizeof(a)) != 0 || chmod(path_.c_str(), 0666) != 0 ||
        listen(listener_, 4) != 0) {
        close(listener_);
        listener_ = -1;
    }
    worker_ = std::thread([this] { Serve(); });
}

ViciFakeDaemon::~ViciFakeDaemon()
{
    fStop_ = true;
    worker_.join();
    if (listener_ >= 0)
        close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
}

std::vector<std::string> ViciFakeDaemon::Commands()
{
    std::lock_guard<std::mutex> hold(gCommandsLock);
    return commands_;
}

void ViciFakeDaemon::Serve()
{
    while (!fStop_ && listener_ >= 0) {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        const int c = accept(listener_, NULL, NULL);
        if (c < 0)
            continue;
        ViciPacket packet;
        while (!fStop_ && ReadPacket(c, &packet)) {
            if (packet.type == VICI_EVENT_REGISTER || packet.type == VICI_EVENT_UNREGISTER) {
                SendPacket(c, VICI_EVENT_CONFIRM, "", "");
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(gCommandsLock);
                commands_.push_back(packet.name);
            }
            std::map<std::string, Script>::const_iterator it = scripts_.find(packet.name);
            if (it == scripts_.end()) {
                SendPacket(c, VICI_CMD_RESPONSE, "", "");
                continue;
            }
            for (const std::string &event : it->second.events)
                SendPacket(c, VICI_EVENT, it->second.eventName, event);
            SendPacket(c, VICI_CMD_RESPONSE, "", it->second.response);
        }
        close(c);
    }
}
