// Nothing runs here: the program is the transport libraries' objects linked whole with what
// those libraries declare (tests/kestrine/transport/CMakeLists.txt), and building it is the check.
int main() { return 0; }
