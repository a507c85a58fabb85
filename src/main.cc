// quarn-hook: policy-enforcement hook for AI coding agents.
int main(int argc, char** argv) { return 1; }
