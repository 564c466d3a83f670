
(function () {
})();
