// The page's tool chain (vite) needs Node.js 20 or newer; Debian's own nodejs 18 is too old.
const major = Number(process.versions.node.split(".")[0]);
if (!(major >= 20)) {
  console.error(`Node.js 20 or newer is needed to build the page (found ${process.version}).`);
  process.exit(1);
}
