// The few kernel types the kernel engine's BPF program reads, each with only the fields it
// reads. preserve_access_index makes every access a CO-RE relocation, which libbpf resolves
// against the running kernel's BTF when the object is loaded: offsets here are never used as
// they stand, so the layout of the running kernel need not match this file, only its names.
// A generated header of the whole kernel would do the same at 140 k lines, warnings included.
#pragma once

#include <linux/types.h>

struct thread_info {
  __u32 cpu;
} __attribute__((preserve_access_index));

struct task_struct {
  struct thread_info thread_info;
  int pid;
  int tgid;
  char comm[16];
} __attribute__((preserve_access_index));
