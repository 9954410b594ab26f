// Stand-in page for builds without the page project: it asks the agent for its version.
const app = document.getElementById("app");
app.textContent = "Printer Configuration";
window.webkit.messageHandlers.quorlemint
  .postMessage({ kind: "invoke", cmd: "get_app_version", args: {} })
  .then((reply) => {
    const answer = JSON.parse(reply);
    if (answer.ok) app.textContent = "Printer Configuration " + answer.value;
  });
