;
// init_script: the page script every window runs after its header (placeholder until the page script lands).
(function () {})();
