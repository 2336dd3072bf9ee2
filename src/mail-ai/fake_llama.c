/* A stand-in "llama" library without the runtime's functions, for the tests of a runtime that
   lacks one. */
int envelark_fake_llama(void) { return 0; }
