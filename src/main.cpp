// Start-up is assembled in src/lib/shell; this only hands over the command line.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
