// Sequential calls through the page's bridge; the agent times the gaps between arrivals.
import { invoke } from "/bridge.js";

const { calls } = await invoke("bench_plan");
for (let i = 0; i < 100; ++i) await invoke("bench_warm_up");
for (const cmd of ["get_polling_status", "force_refresh_dock_icon"]) {
  for (let i = 0; i <= calls; ++i) {
    try {
      await invoke(cmd);
    } catch (error) {
      // A rejection is still a full round trip.
    }
  }
}
await invoke("bench_done");
