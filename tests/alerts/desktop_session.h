// A desktop session of the test's own: a private session bus (dbus-daemon)
// and, if asked, Debian's dunst as the notification service, shown on the
// test's X server. Nothing of the user's session is reached.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "support/harness.h"

namespace testenv {

class DesktopSession {
public:
    // False (with the test failed) when the bus or the service did not come.
    // The service shows its notifications on `display` (the shared server's
    // when empty).
    bool start(bool notification_service, const std::string& display = "") {
        dir_ = make_temp_dir();
        address_ = "unix:path=" + dir_ + "/bus";
        // No service files: nothing is started on demand behind the test's back.
        write_file(dir_ + "/bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>" +
                       address_ +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        RunOptions bus;
        bus.program = "/usr/bin/dbus-daemon";
        bus.timeout_s = 3600;
        bus_ = std::make_unique<SegwatchProcess>(
            std::vector<std::string>{"--nofork", "--config-file=" + dir_ + "/bus.conf"}, bus);
        const std::string socket = dir_ + "/bus";
        if (!wait_for("the session bus's socket", [&] {
                struct stat st {};
                return stat(socket.c_str(), &st) == 0;
            })) {
            ADD_FAILURE() << "dbus-daemon did not start: " << bus_->err();
            return false;
        }
        if (!notification_service) return true;
        RunOptions dunst;
        dunst.program = "/usr/bin/dunst";
        dunst.timeout_s = 3600;
        dunst.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                     {"DISPLAY", display.empty() ? test_display_name() : display},
                     {"XDG_CONFIG_HOME", dir_}};
        dunst_ = std::make_unique<SegwatchProcess>(std::vector<std::string>{}, dunst);
        const WaitResult up = wait_for(
            "dunst on the bus", [&] { return dunstctl("count displayed") == "0"; }, wait_limit_s,
            [&] { return dunst_->err(); });
        EXPECT_TRUE(up);
        return up;
    }

    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

    // What `dunstctl ARGS` prints, its last newline taken off.
    std::string dunstctl(const std::string& args) const {
        const std::string command =
            "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' dunstctl " + args + " 2>/dev/null";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return {};
        std::string text;
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        pclose(p);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // Every notification the service holds, shown or gone to its history.
    int notifications() const {
        const std::string shown = dunstctl("count displayed");
        const std::string gone = dunstctl("count history");
        const std::string waiting = dunstctl("count waiting");
        if (shown.empty() || gone.empty() || waiting.empty()) return -1;
        return std::stoi(shown) + std::stoi(gone) + std::stoi(waiting);
    }

private:
    std::string dir_, address_;
    std::unique_ptr<SegwatchProcess> bus_, dunst_;
};

}  // namespace testenv
