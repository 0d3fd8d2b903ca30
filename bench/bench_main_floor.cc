// Shared by the part benchmarks: nothing yet.
