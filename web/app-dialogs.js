// The page's dialogs: the one in front holds the page and the keyboard, the keyboard's way back
// after a screen or a run, and the in-page confirm dialog.

// ---- Dialogs ------------------------------------------------------------------------------------

// Every dialog is shown and hidden here. While dialogs stand, the one in front holds the page:
// everything else is inert (neither focused nor clicked), the dialogs behind it included, except
// the language switcher and the toasts, which stand above every dialog; Tab goes round the front
// dialog's own controls, and a focus that lands outside it (a click on the language switcher)
// comes back. When a dialog goes, the one behind it holds the page again; once none stands, every
// element has the inert state it had before.
// A dialog takes the keyboard on its safe answer, the control marked `data-safe-answer`, which
// loses nothing whatever it answers: an Enter that was meant for what opened the dialog must never
// delete data or start something for good. Where no answer is safe (a capture under way, an
// install) the dialog itself takes the keyboard. When the dialog goes, the keyboard goes back to
// what had it when the dialog came.
const ABOVE_DIALOGS = Object.freeze(['.language-switcher', '#toastContainer']);
const DIALOG_CONTROLS = 'button, input, select, textarea, iframe, a[href], [tabindex]:not([tabindex="-1"])';
const SAFE_ANSWER = '[data-safe-answer]';
// The dim layers shown, each with what had the keyboard when it came, and each element a dialog
// made inert with the state it had before.
const shownDialogs = new Map();
const inertBeforeDialogs = new Map();
// The last element outside the dialogs that had the keyboard: what opened a dialog when the
// keyboard had gone nowhere by then (a button that disabled itself on its click).
let lastPageFocus = null;

// The question dialog stands above the others, and a capture's dialog above the rest: whatever
// else is open, nothing behind it can be answered while the capture runs. Among the others the
// later in the document stands above.
const DIALOG_RANKS = Object.freeze([['scrim-top', 2], ['scrim-capture', 1]]);

function dialogStandsAbove(modal, other) {
  const rank = (layer) => (DIALOG_RANKS.find(([name]) => layer.classList.contains(name)) || [null, 0])[1];
  if (rank(modal) !== rank(other)) return rank(modal) > rank(other);
  return Boolean(other.compareDocumentPosition(modal) & Node.DOCUMENT_POSITION_FOLLOWING);
}

function frontDialog() {
  let front = null;
  for (const modal of shownDialogs.keys()) if (front === null || dialogStandsAbove(modal, front)) front = modal;
  return front;
}

// Everything of the document but the front dialog, the parts above dialogs and the scripts.
function elementsBehindDialog(front) {
  const behind = [];
  for (let node = front; node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.tagName === 'SCRIPT' || ABOVE_DIALOGS.some((selector) => sibling.matches(selector))) continue;
      behind.push(sibling);
    }
    if (node.parentElement === document.body) break;
  }
  return behind;
}

function dialogSection(modal) {
  return modal.querySelector('[role="dialog"]') || modal;
}

function canTakeFocus(element) {
  return Boolean(element) && element !== document.body && element.isConnected && !element.disabled &&
    element.getClientRects().length > 0 && !element.closest('[inert]');
}

// The controls of a dialog that the keyboard can reach now, in document order.
function dialogControls(modal) {
  return Array.from(modal.querySelectorAll(DIALOG_CONTROLS))
    .filter((control) => !control.disabled && control.getClientRects().length > 0);
}

function keepFocusInDialog(modal) {
  const section = dialogSection(modal);
  const answer = modal.querySelector(SAFE_ANSWER);
  // The keyboard stays where it is in the dialog, unless that control went (hidden or disabled), or
  // the dialog itself holds it and a safe answer has come (the OK of a capture that ended).
  const active = document.activeElement;
  if (modal.contains(active) && canTakeFocus(active) && !(active === section && canTakeFocus(answer))) return;
  const target = canTakeFocus(answer) ? answer : section;
  if (target === section && !section.hasAttribute('tabindex')) section.setAttribute('tabindex', '-1');
  target.focus();
}

// What has the keyboard now, as the opener of a dialog that comes now.
function dialogOpener() {
  if (typeof document === 'undefined') return null;
  const active = document.activeElement;
  if (active && active !== document.body) return active;
  return lastPageFocus && lastPageFocus.isConnected ? lastPageFocus : null;
}

// Brings the inert states in line with the dialogs shown; `giveBack`: what gets the keyboard back
// from a dialog that went, when the dialog in front (if any) holds it.
function holdPageForDialogs(giveBack = null) {
  if (typeof document === 'undefined' || !document.body) return;
  const front = frontDialog();
  const behind = new Set(front ? elementsBehindDialog(front) : []);
  for (const [element, before] of inertBeforeDialogs) {
    if (behind.has(element)) continue;
    element.inert = before;
    inertBeforeDialogs.delete(element);
  }
  for (const element of behind) {
    if (inertBeforeDialogs.has(element)) continue;
    inertBeforeDialogs.set(element, element.inert);
    element.inert = true;
  }
  if (giveBack && (!front || front.contains(giveBack)) && canTakeFocus(giveBack)) giveBack.focus();
  if (front) keepFocusInDialog(front);
}

function onDialogKeydown(event) {
  if (event.key !== 'Tab') return;
  const front = frontDialog();
  if (!front) return;
  event.preventDefault();
  const controls = dialogControls(front);
  if (controls.length === 0) {
    keepFocusInDialog(front);
    return;
  }
  const at = controls.indexOf(document.activeElement);
  const next = at === -1 ? (event.shiftKey ? controls.length - 1 : 0)
    : (at + (event.shiftKey ? controls.length - 1 : 1)) % controls.length;
  controls[next].focus();
}

function onFocusOutsideDialog(event) {
  const front = frontDialog();
  if (!front) {
    if (event.target !== document.body) lastPageFocus = event.target;
    // The operator put the keyboard somewhere: it waits for no other control any more.
    if (event.target !== keyboardWaitsFor) keyboardWaitsFor = null;
    return;
  }
  if (!front.contains(event.target)) keepFocusInDialog(front);
}

// A focus that goes nowhere (a click on the dim layer or on a dialog's text, a focused button that
// is hidden or disabled) is taken back into the front dialog once the browser has moved it.
function onFocusLeavingDialog(event) {
  if (event.relatedTarget !== null) return;
  setTimeout(() => {
    const front = frontDialog();
    if (front && !front.contains(document.activeElement)) keepFocusInDialog(front);
  }, 0);
}

function showModal(modal) {
  modal.classList.remove('hidden');
  modal.setAttribute('aria-hidden', 'false');
  if (!shownDialogs.has(modal)) shownDialogs.set(modal, dialogOpener());
  holdPageForDialogs();
}

// Whether the keyboard is in the dialog or nowhere: then it goes back to the dialog's opener.
function keyboardLeftWith(modal) {
  if (typeof document === 'undefined') return false;
  const active = document.activeElement;
  return !active || active === document.body || modal.contains(active);
}

function hideModal(modal) {
  if (!modal) return;
  const opener = shownDialogs.get(modal) || null;
  const giveBack = shownDialogs.has(modal) && keyboardLeftWith(modal) ? opener : null;
  modal.classList.add('hidden');
  modal.setAttribute('aria-hidden', 'true');
  shownDialogs.delete(modal);
  holdPageForDialogs(giveBack);
  if (typeof document === 'undefined') return;
  // A button hidden with its dialog keeps the keyboard: it goes nowhere rather than stay there,
  // where the dialog shown again with another question would find it (on a danger button).
  if (modal.contains(document.activeElement)) document.activeElement.blur();
  if (!giveBack || document.activeElement === giveBack) return;
  // The opener may take it back only once the answer has been acted on (a start button enabled
  // again once the start stopped).
  setTimeout(() => {
    if (shownDialogs.size === 0 && keyboardLeftWith(modal) && canTakeFocus(giveBack)) giveBack.focus();
    offerWaitingKeyboard();
  }, 0);
}

// ---- The keyboard after a screen or a run -------------------------------------------------------

// A screen that comes, or a capture run that ends, leaves the keyboard nowhere (what had it went
// with the screen left, or the run's dialog gives it back to a start button that cannot take it
// yet): it goes to the control an operator uses next there (the e-mail field, 开始采图) once that
// can take it and no dialog stands, unless the operator has put it somewhere meanwhile.
let keyboardWaitsFor = null;

function giveKeyboardNext(control) {
  keyboardWaitsFor = control || null;
  offerWaitingKeyboard();
}

// Whenever what can take the keyboard may have changed (the controls recomputed, a dialog gone).
function offerWaitingKeyboard() {
  if (!keyboardWaitsFor || typeof document === 'undefined' || shownDialogs.size > 0) return;
  const active = document.activeElement;
  if (active && active !== document.body && canTakeFocus(active)) {
    if (active === keyboardWaitsFor) keyboardWaitsFor = null;
    return;
  }
  if (!canTakeFocus(keyboardWaitsFor)) return;
  const control = keyboardWaitsFor;
  keyboardWaitsFor = null;
  control.focus();
}

// ---- The in-page confirm dialog ---------------------------------------------------------------

let appConfirmResolver = null;
// The parts of the question's message that a function words: [text node, function].
let appConfirmWordings = [];
const CONFIRM_PARAGRAPH_GAP = '\n\n';

// A question's message is a text of the page or a function that words it (see toasts), or a list
// of them: each part is a text of its own, so that the language layer translates each one whole.
function confirmMessageParts(message) {
  return (Array.isArray(message) ? message : [message]).filter((part) => wordedText(part) !== '');
}

function writeAppConfirmMessage(message) {
  const element = els.appConfirmMessage;
  element.textContent = '';
  appConfirmWordings = [];
  confirmMessageParts(message).forEach((part, index) => {
    if (index > 0) element.appendChild(document.createTextNode(CONFIRM_PARAGRAPH_GAP));
    const node = document.createTextNode(wordedText(part));
    if (typeof part === 'function') appConfirmWordings.push([node, part]);
    element.appendChild(node);
  });
}

function rewordAppConfirm() {
  if (!appConfirmResolver) return;
  for (const [node, wording] of appConfirmWordings) node.textContent = wordedText(wording);
}

function settleAppConfirm(answer) {
  const resolve = appConfirmResolver;
  if (!resolve) return;
  hideModal(els.appConfirmModal);
  appConfirmResolver = null;
  resolve(answer);
}

function showAppConfirm({ message, title = '确认操作', confirmLabel = '确定', cancelLabel = '取消', danger = false } = {}) {
  const modal = typeof document !== 'undefined' ? document.getElementById('appConfirmModal') : null;
  if (!modal || !els.appConfirmOkBtn || !els.appConfirmCancelBtn) {
    log('App confirm modal is unavailable, falling back to the native confirm dialog');
    const text = confirmMessageParts(message).map((part) => translateText(wordedText(part))).join(CONFIRM_PARAGRAPH_GAP);
    return Promise.resolve(Boolean(pageGlobal().confirm(text)));
  }
  settleAppConfirm(false);
  els.appConfirmTitle.textContent = title;
  writeAppConfirmMessage(message);
  els.appConfirmOkBtn.textContent = confirmLabel;
  els.appConfirmCancelBtn.textContent = cancelLabel;
  els.appConfirmOkBtn.classList.toggle('btn-danger', Boolean(danger));
  els.appConfirmOkBtn.classList.toggle('btn-primary', !danger);
  // Enter must not confirm a destructive action: such a question takes the keyboard on its no.
  els.appConfirmOkBtn.toggleAttribute('data-safe-answer', !danger);
  els.appConfirmCancelBtn.toggleAttribute('data-safe-answer', Boolean(danger));
  return new Promise((resolve) => {
    appConfirmResolver = resolve;
    showModal(modal);
  });
}

function bindDialogs() {
  document.addEventListener('app-language-changed', rewordShownTexts);
  document.addEventListener('keydown', onDialogKeydown, true);
  document.addEventListener('focusin', onFocusOutsideDialog);
  document.addEventListener('focusout', onFocusLeavingDialog);
  if (!els.appConfirmModal) return;
  els.appConfirmOkBtn.addEventListener('click', () => settleAppConfirm(true));
  els.appConfirmCancelBtn.addEventListener('click', () => settleAppConfirm(false));
  if (els.appConfirmBackdrop) els.appConfirmBackdrop.addEventListener('click', () => settleAppConfirm(false));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !appConfirmResolver) return;
    event.preventDefault();
    settleAppConfirm(false);
  });
}
