// The shared library's own translation unit: the exported functions live in the hexaplume library,
// which is linked in whole so that none of them is dropped.
