// The program that precompiles the test executables' common headers (tests/CMakeLists.txt);
// it is never run.
int main()
{
    return 0;
}
