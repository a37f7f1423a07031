// The runtime's entry points into the VM: profile and remap settings reach every thread of the task
// list, and the resource budget sums over all of them.

#include <gtest/gtest.h>

#include <memory>

#include "quillmere-vm/src/interpreter/lib.hpp"

namespace quillmere::vm {
namespace {

// A root thread with one asynchronous program, which itself runs one more.
VmThread nested_vm() {
  VmThread root = init_vm_state(0x100000, 0x40000, 4096);
  auto child = std::make_unique<VmThread>(construct_vm_thread(MemoryBuffer::zeroed(0x10000), {}));
  auto grandchild = std::make_unique<VmThread>(construct_vm_thread(MemoryBuffer::zeroed(0x1000), {}));
  child->task_list.push_back(TaskEntry{"grandchild", std::move(grandchild)});
  root.task_list.push_back(TaskEntry{"child", std::move(child)});
  return root;
}

TEST(VmLib, ProfileAndRemapReachEveryThread) {
  VmThread root = nested_vm();
  auto profile = std::make_shared<const RuntimeProfile>(RuntimeProfile{64, 0x800000, 0x400000, 7});
  set_runtime_profile(root, profile);
  set_private_use_remap(root, true);
  const VmThread& child = *root.task_list[0].thread;
  const VmThread& grandchild = *child.task_list[0].thread;
  for (const VmThread* t : {static_cast<const VmThread*>(&root), &child, &grandchild}) {
    EXPECT_EQ(t->runtime_profile, profile);
    EXPECT_TRUE(t->private_use_remap);
  }
  EXPECT_EQ(*default_runtime_profile(), RuntimeProfile{});
}

TEST(VmLib, ResourceBudgetSumsTheTaskList) {
  const VmThread root = nested_vm();
  const VmResourceUsage usage = vm_resource_usage(root);
  EXPECT_EQ(usage.vm_count, 3u);
  EXPECT_EQ(usage.memory_bytes, 0x1000000u + 0x10000u + 0x1000u);
  EXPECT_GE(usage.memory_capacity, usage.memory_bytes);

  struct Case {
    std::uint64_t max_vms, max_bytes;
    bool ok;
  } cases[] = {
      {3, usage.memory_capacity, true},
      {2, usage.memory_capacity, false},      // one VM too many
      {64, usage.memory_capacity - 1, false},  // one byte over
      {64, 512ull << 20, true},
  };
  for (const Case& c : cases) {
    const auto checked = check_vm_resource_budget(root, c.max_vms, c.max_bytes);
    EXPECT_EQ(checked.has_value(), c.ok) << c.max_vms << " " << c.max_bytes;
    if (!checked) EXPECT_EQ(checked.error(), "VM resource budget exceeded");
    else EXPECT_EQ(*checked, usage);
  }
}

}  // namespace
}  // namespace quillmere::vm
