// What libbpf says while a kernel engine loads. libbpf prints to standard error unless told
// otherwise; every message of ours goes through the report sink, so libbpf's are kept here
// instead, and the last one is named with the failure it led to. Shared by every engine that
// loads a BPF object.
#pragma once

#include <optional>
#include <string>

namespace outside::bpf_messages {

// Routes libbpf's messages (all but its debug ones) here and forgets what an earlier load said.
void keep();

// The reason for a failure of the libbpf step `what` with errno `err` (either sign): the
// system's words, a hint where bpf() itself was refused, and libbpf's last message, which is
// then forgotten.
std::string failure_reason(const std::string& what, int err);

// Why no engine can load here when the kernel has no type information (without it no
// relocation can be resolved; said plainly rather than through libbpf's account of the first
// relocation that failed); none when it has.
std::optional<std::string> missing_btf();

}  // namespace outside::bpf_messages
