// Start-up: the pages build their content, the navigation is wired, the overview loads.

for (const node of document.querySelectorAll("[data-platform-text]")) node.textContent = platformText(node.textContent);

for (const [name, page] of Object.entries(PAGES)) {
  const section = document.getElementById("page-" + name);
  if (page.init && section) page.init(section);
}

for (const button of document.querySelectorAll(".nav-button")) {
  button.addEventListener("click", () => setPage(button.dataset.page));
}

setCompanionState("calm", "library-scanning");
loadOverview().catch((error) => showBanner(error.message, true));
