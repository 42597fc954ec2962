// Keeps the module library non-empty until its first module lands.
