/*
 * Checks how a network namespace gets the name it is shown under. First the text of a cgroup file
 * is parsed for the container it names, giving a runtime and a shortened id; then a set of known
 * facts is reduced to one name, the strongest fact winning. Both steps run on strings and structs
 * built here, so the tests need neither root nor a running container.
 */
#include <gtest/gtest.h>

#include <string>

#include "readers/namespace_names.h"

namespace {

// 64 lower-case hex digits, the length the parser asks for: a case with 63 of them is refused. The
// second id differs from the first digit on, so in the nested case an answer taken from the outer
// container cannot pass for the inner one.
const std::string id64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string other64 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// One cgroup text and what it must give. The runtime and id are compared only where found is true.
struct CgroupCase {
    const char* what;
    std::string text;
    bool found;
    const char* runtime;
    std::string id;
};

TEST(Cgroup, TheContainerOfAProcessFromItsPath) {
    const std::string short_id = id64.substr(0, 12);
    const CgroupCase cases[] = {
        {"docker, systemd driver", "0::/system.slice/docker-" + id64 + ".scope\n", true, "docker",
         short_id},
        {"docker, cgroupfs v1",
         "12:cpu,cpuacct:/docker/" + id64 + "\n11:memory:/docker/" + id64 + "\n", true, "docker",
         short_id},
        {"podman", "0::/machine.slice/libpod-" + id64 + ".scope/container\n", true, "podman",
         short_id},
        {"podman, cgroupfs", "0::/libpod_parent/libpod-" + id64 + "\n", true, "podman", short_id},
        {"podman's conmon is not the container",
         "0::/machine.slice/libpod-conmon-" + id64 + ".scope\n", false, "", ""},
        {"containerd", "0::/system.slice/containerd.service/default/" + id64 + "\n", true,
         "containerd", short_id},
        {"nerdctl", "0::/system.slice/nerdctl-" + id64 + ".scope\n", true, "containerd", short_id},
        {"kubepods, systemd driver",
         "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1234.slice/"
         "cri-containerd-" +
             id64 + ".scope\n",
         true, "kubepods", short_id},
        {"kubepods, cgroupfs", "0::/kubepods/burstable/pod5678/" + id64 + "\n", true, "kubepods",
         short_id},
        {"kubepods with cri-o", "0::/kubepods.slice/kubepods-pod1.slice/crio-" + id64 + ".scope\n",
         true, "kubepods", short_id},
        {"kind: the innermost container wins",
         "0::/system.slice/docker-" + other64 +
             ".scope/kubelet.slice/kubelet-kubepods.slice/"
             "kubelet-kubepods-pod9.slice/cri-containerd-" +
             id64 + ".scope\n",
         true, "kubepods", short_id},
        {"the first line that names one", "1:name=systemd:/user.slice\n0::/docker/" + id64 + "\n",
         true, "docker", short_id},
        {"a path with colons", "0::/a:b/docker-" + id64 + ".scope\n", true, "docker", short_id},
        {"no newline at the end", "0::/docker/" + id64, true, "docker", short_id},
        {"a user session", "0::/user.slice/user-1000.slice/session-2.scope\n", false, "", ""},
        {"the root", "0::/\n", false, "", ""},
        {"an id one digit short", "0::/docker/" + id64.substr(1) + "\n", false, "", ""},
        {"upper-case hex is not the kernel's", "0::/docker-" + std::string(64, 'A') + ".scope\n",
         false, "", ""},
        {"a line without its fields", "/docker/" + id64 + "\n", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const CgroupCase& c : cases) {
        // The marker text shows that a refusal leaves the runtime alone, so a caller may keep an
        // earlier value in it.
        CgroupContainer got{"untouched", "untouched"};
        EXPECT_EQ(parse_cgroup_container(c.text, got), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(got.runtime, c.runtime) << c.what;
            EXPECT_EQ(got.id, c.id) << c.what;
        } else {
            EXPECT_EQ(got.runtime, "untouched") << c.what;
        }
    }
    EXPECT_EQ(container_text({"docker", short_id}), "docker 0123456789ab");
}

TEST(Cgroup, AHugeTextIsReadOnlySoFar) {
    // Each filler line is 16 bytes, so the only line naming a container starts after 1000 lines
    // and 16,000 bytes. The parser must have given up before it, whether it bounds lines or bytes.
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "1:x:/user.slice\n";
    text += "0::/docker/" + id64 + "\n";
    CgroupContainer got;
    EXPECT_FALSE(parse_cgroup_container(text, got));
}

TEST(Names, TheStrongestFactWins) {
    CgroupContainer docker{"docker", "0123456789ab"};
    // Each row takes away the fact that won the row before, so the answer moves down the ranking:
    // host, the name of a file, the container, the command, and "-" when nothing is known.
    struct Case {
        NamespaceFacts facts;
        const char* name;
    } cases[] = {
        {{true, "red", true, docker, "systemd"}, "host"},
        {{false, "red", true, docker, "nginx"}, "red"},
        {{false, "", true, docker, "nginx"}, "docker 0123456789ab"},
        {{false, "", false, {}, "nginx"}, "nginx"},
        {{false, "", false, {}, ""}, "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(namespace_name(c.facts), c.name);
}

}  // namespace
