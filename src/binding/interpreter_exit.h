#ifndef VORN_BINDING_INTERPRETER_EXIT_H_
#define VORN_BINDING_INTERPRETER_EXIT_H_

namespace vorn::py {

// Once the interpreter has started to exit, no thread of the core may take the
// interpreter lock again: a thread that waits for it during finalization is ended by the
// interpreter in the middle of our frames. The exit hook below runs from `atexit`, before
// finalization begins: it raises the flag, stops the shared asynchronous runtime (joining
// its threads with the interpreter lock released, so a thread waiting for it can finish)
// and gives up the work still queued for event loops.
bool interpreter_exiting();

// Registers the exit hook with `atexit` (once). Requires the interpreter lock.
void install_exit_hook();

}  // namespace vorn::py

#endif  // VORN_BINDING_INTERPRETER_EXIT_H_
