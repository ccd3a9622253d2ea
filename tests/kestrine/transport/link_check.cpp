// Nothing runs here: the program is one transport library's objects linked whole with what that
// library declares (tests/kestrine/transport/CMakeLists.txt), and building it is the check.
int main() { return 0; }
