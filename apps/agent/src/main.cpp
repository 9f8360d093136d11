// Placeholder entry; the runtime replaces it.
int main() { return 0; }
