#ifndef VORN_CORE_LOCK_ORDER_H_
#define VORN_CORE_LOCK_ORDER_H_

// The order in which the core's locks are taken, outermost first. A thread that holds one
// of them takes only locks further down this list, and releases in the reverse order:
//
//   1. the clock box          ClockBox::mu         a paused handle's one virtual clock; held
//                                                  by a synchronous call for its whole run
//   2. a flow slot            FlowSlot::mu         the handle's active flow, or one Flow's;
//                                                  never two slots at once (a call made from
//                                                  inside an effect passes through instead)
//   3. the engine's locks     Engine::state_mu_ (also the policy in force),
//                                                  report_order_mu_: short sections, never
//                                                  both at once, never across a wait
//   4. the journal            the backend's connection lock, always innermost
//
// Leaves, taken under any of the above and holding nothing else: the handle's journal
// slot (JournalSlot::mu_, never held while a journal opens or closes), the event sink's
// emitter lock, a flow's lease monitor (shared with its heartbeat), a heartbeat
// scheduler's lock (never held while a renewal runs), a renewal group's lock (likewise),
// the registry of heartbeat schedulers by journal, the open-flow registry, the worker
// pool's slot, the FifoMutex's own queue lock, an AsyncDriver's state lock. The registry
// of renewal groups is held while it makes a group, which takes the schedulers' registry
// and the new group's scheduler lock under it.
//
// The interpreter lock of the Python binding sits outside this list: the binding never
// waits for 1 or 2 while it holds the interpreter lock, and a call takes the interpreter
// lock back (around an effect) only while holding 1 and 2, never 3 or 4.
//
// Clang checks the guarded fields and lock-taking functions of each lock
// (api/thread_annotations.h, -Wthread-safety in the clang build); the order between
// objects of different classes is stated here, once.

#endif  // VORN_CORE_LOCK_ORDER_H_
