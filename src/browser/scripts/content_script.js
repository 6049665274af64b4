// The page commands the agent's scripts call through `__qv_exec(command, params)`: reading the
// page (content, a snapshot of what can be operated, the selection, element queries) and
// operating it (clicks, typing, keys, scrolling, forms). Every answer is JSON text; nothing
// thrown reaches the caller.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__qv_exec')) return;

  var stringify = JSON.stringify;
  var MAX_DEPTH = 20;
  var TRACKING = ['ref', 'ref_', 'pf_rd_p', 'pf_rd_r', 'pd_rd_w', 'pd_rd_wg', 'pd_rd_r', 'psc',
    'sprefix', 'crid', 'dib', 'keywords', 'qid', 'sr', 'th', 'tag', 'utm_source', 'utm_medium',
    'utm_campaign', 'utm_term', 'utm_content', 'gclid', 'fbclid', 'msclkid', 'dclid'];

  function escapeCss(text) {
    if (window.CSS && typeof CSS.escape === 'function') return CSS.escape(text);
    return String(text).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, '\\$&');
  }

  function isVisible(el) {
    var style = window.getComputedStyle(el);
    var rect = el.getBoundingClientRect();
    return style.display !== 'none' && style.visibility !== 'hidden' && style.opacity !== '0' &&
      rect.width > 0 && rect.height > 0;
  }

  function uniqueMatch(selector) {
    try {
      return document.querySelectorAll(selector).length === 1;
    } catch (e) {
      return false;
    }
  }

  function selectorOf(el) {
    if (el.id) return '#' + escapeCss(el.id);
    if (el.classList && el.classList.length > 0) {
      var classes = [];
      for (var i = 0; i < el.classList.length; i++) classes.push(escapeCss(el.classList[i]));
      var byClass = '.' + classes.join('.');
      if (uniqueMatch(byClass)) return byClass;
    }
    if (el.attributes) {
      for (var a = 0; a < el.attributes.length; a++) {
        var attr = el.attributes[a];
        if (attr.name.indexOf('data-') === 0 && attr.value !== '') {
          var byData = '[' + attr.name + '="' + escapeCss(attr.value) + '"]';
          if (uniqueMatch(byData)) return byData;
          break;
        }
      }
    }
    var steps = [];
    var node = el;
    while (node && node.nodeType === 1 && node !== document.body &&
           node !== document.documentElement) {
      if (node !== el && node.id) {
        steps.unshift('#' + escapeCss(node.id));
        break;
      }
      var step = node.tagName.toLowerCase();
      var parent = node.parentElement;
      if (parent) {
        var same = [];
        for (var c = 0; c < parent.children.length; c++) {
          if (parent.children[c].tagName === node.tagName) same.push(parent.children[c]);
        }
        if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      steps.unshift(step);
      node = parent;
    }
    return steps.join(' > ');
  }

  function deepQuery(selector) {
    var found = [];
    function collect(root, depth) {
      var matches = root.querySelectorAll(selector);
      for (var i = 0; i < matches.length; i++) {
        if (found.indexOf(matches[i]) < 0) found.push(matches[i]);
      }
      if (depth >= MAX_DEPTH) return;
      var all = root.querySelectorAll('*');
      for (var j = 0; j < all.length; j++) {
        if (all[j].shadowRoot) collect(all[j].shadowRoot, depth + 1);
      }
    }
    collect(document, 0);
    return found[0] || null;
  }

  function deepElementAt(x, y) {
    var el = document.elementFromPoint(x, y);
    for (var i = 0; el && i < MAX_DEPTH; i++) {
      var root = el.shadowRoot;
      if (!root || typeof root.elementFromPoint !== 'function') break;
      var inner = root.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  }

  function deepActiveElement() {
    var el = document.activeElement;
    for (var i = 0; el && i < MAX_DEPTH; i++) {
      var root = el.shadowRoot;
      if (!root || !root.activeElement || root.activeElement === el) break;
      el = root.activeElement;
    }
    return el;
  }

  function cleanUrl(text) {
    try {
      var u = new URL(text);
      for (var i = 0; i < TRACKING.length; i++) u.searchParams.delete(TRACKING[i]);
      return u.toString();
    } catch (e) {
      return text;
    }
  }

  function shortText(el) {
    var text = el.textContent || el.getAttribute('aria-label') || '';
    return text.trim().slice(0, 100);
  }

  // ---- getPageContent ----

  var SKIPPED_IN_SHADOW = { STYLE: 1, SCRIPT: 1, LINK: 1, NOSCRIPT: 1, TEMPLATE: 1 };

  // Open shadow roots are inlined into their hosts, slots replaced by what is assigned to them.
  function cloneFlat(node, depth, inShadow) {
    if (node.nodeType !== 1) return node.cloneNode(false);
    var copy = node.cloneNode(false);
    if (depth >= MAX_DEPTH) return copy;
    var root = node.shadowRoot;
    if (root) {
      appendShadowChildren(copy, root.childNodes, depth);
      if (root.querySelector('slot') === null) appendChildren(copy, node.childNodes, depth, inShadow);
    } else if (inShadow) {
      appendShadowChildren(copy, node.childNodes, depth);
    } else {
      appendChildren(copy, node.childNodes, depth, false);
    }
    return copy;
  }

  function appendChildren(copy, children, depth, inShadow) {
    for (var i = 0; i < children.length; i++) {
      copy.appendChild(cloneFlat(children[i], depth + 1, inShadow));
    }
  }

  function appendShadowChildren(copy, children, depth) {
    for (var i = 0; i < children.length; i++) {
      var child = children[i];
      if (child.nodeType === 1 && SKIPPED_IN_SHADOW[child.tagName]) continue;
      if (child.nodeType === 1 && child.tagName === 'SLOT') {
        var assigned = child.assignedNodes();
        if (assigned.length > 0) {
          appendChildren(copy, assigned, depth, false);
        } else {
          appendShadowChildren(copy, child.childNodes, depth);
        }
        continue;
      }
      copy.appendChild(cloneFlat(child, depth + 1, true));
    }
  }

  function keepsMain(el) {
    return el.querySelector('main, article, [role="main"]') !== null;
  }

  function pageText(root) {
    var lines = [];
    var BLOCK = { P: 1, DIV: 1, H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1, LI: 1, TR: 1,
      ARTICLE: 1, SECTION: 1 };
    function walk(node) {
      if (node.nodeType === 3) {
        var t = node.textContent.trim();
        if (t) lines.push(t);
        return;
      }
      if (node.nodeType !== 1) return;
      var tag = node.tagName;
      var text = (node.textContent || '').trim();
      if (/^H[1-6]$/.test(tag) && text) {
        lines.push('\n' + '#'.repeat(Number(tag[1])) + ' ' + text + '\n');
        return;
      }
      if (tag === 'A' && text) {
        var href = node.getAttribute('href');
        if (href && href.indexOf('#') !== 0 && href.indexOf('javascript:') !== 0) {
          lines.push('[' + text + '](' + href + ')');
          return;
        }
      }
      if (tag === 'LI' && text) {
        lines.push('- ' + text);
        return;
      }
      for (var i = 0; i < node.childNodes.length; i++) walk(node.childNodes[i]);
      if (BLOCK[tag]) lines.push('');
    }
    walk(root);
    return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  }

  function getPageContent() {
    var clone = cloneFlat(document.body, 0, false);
    var removed = clone.querySelectorAll('script, style, noscript, template, [hidden], ' +
      '[aria-hidden="true"]');
    for (var i = 0; i < removed.length; i++) removed[i].remove();
    var chrome = clone.querySelectorAll('nav, header, footer, .nav, .header, .footer, .sidebar, ' +
      '.advertisement, .ad');
    for (var j = 0; j < chrome.length; j++) {
      if (!keepsMain(chrome[j])) chrome[j].remove();
    }
    var links = clone.querySelectorAll('a[href]');
    for (var k = 0; k < links.length; k++) {
      try {
        var absolute = new URL(links[k].getAttribute('href'), location.href).toString();
        links[k].setAttribute('href', cleanUrl(absolute));
      } catch (e) {
        // An href that does not resolve stays as written.
      }
    }
    var text = pageText(clone);
    var description = document.querySelector('meta[name="description"]');
    var canonical = document.querySelector('link[rel="canonical"]');
    var openGraph = {};
    var metas = document.querySelectorAll('meta[property^="og:"]');
    for (var m = 0; m < metas.length; m++) {
      openGraph[metas[m].getAttribute('property').replace('og:', '')] =
        metas[m].getAttribute('content') || '';
    }
    return {
      url: cleanUrl(location.href),
      title: document.title,
      html: document.documentElement.outerHTML,
      text: text,
      markdown: text,
      description: description ? description.getAttribute('content') || '' : '',
      canonicalUrl: canonical ? canonical.getAttribute('href') || '' : '',
      openGraph: openGraph
    };
  }

  // ---- getDOMSnapshot ----

  function isInteractive(el) {
    var tag = el.tagName;
    if (tag === 'BUTTON' || tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') return true;
    if (el.getAttribute('role') === 'button') return true;
    if (tag === 'A' && el.hasAttribute('href')) return true;
    return el.hasAttribute('tabindex') && el.getAttribute('tabindex') !== '-1';
  }

  function getDOMSnapshot() {
    var interactive = [];
    var navigation = [];
    var all = document.querySelectorAll('*');
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (!isInteractive(el) || !isVisible(el)) continue;
      var rect = el.getBoundingClientRect();
      var selector = selectorOf(el);
      var item = {
        tagName: el.tagName.toLowerCase(),
        selector: selector,
        text: shortText(el),
        role: el.getAttribute('role') || el.tagName.toLowerCase()
      };
      if (el.hasAttribute('aria-label')) item.ariaLabel = el.getAttribute('aria-label');
      item.visible = true;
      item.enabled = !el.disabled;
      item.boundingRect = { x: Math.round(rect.x), y: Math.round(rect.y),
        width: Math.round(rect.width), height: Math.round(rect.height) };
      interactive.push(item);
      var href = el.getAttribute('href');
      if (el.tagName === 'A' && href !== null && href.indexOf('#') !== 0 &&
          href.indexOf('javascript:') !== 0) {
        var absolute = href;
        try {
          absolute = new URL(href, location.href).toString();
        } catch (e) {
          // kept as written
        }
        navigation.push({ text: shortText(el), href: absolute, selector: selector,
          isNavigation: el.closest('nav, [role="navigation"]') !== null });
      }
    }
    var forms = [];
    var formElements = document.querySelectorAll('form');
    for (var f = 0; f < formElements.length; f++) {
      var form = formElements[f];
      var fields = [];
      var controls = form.querySelectorAll('input, select, textarea');
      for (var c = 0; c < controls.length; c++) {
        var control = controls[c];
        var field = {
          name: control.name || control.id || 'field_' + fields.length,
          type: control.type || 'text'
        };
        if (control.id) {
          var labels = form.querySelectorAll('label');
          for (var l = 0; l < labels.length; l++) {
            if (labels[l].getAttribute('for') === control.id) {
              field.label = labels[l].textContent.trim();
              break;
            }
          }
        }
        field.selector = selectorOf(control);
        field.required = !!control.required;
        if (control.value) field.value = control.value;
        if (control.placeholder) field.placeholder = control.placeholder;
        fields.push(field);
      }
      var entry = {
        id: form.id || 'form_' + f,
        action: form.action,
        method: form.method || 'GET',
        fields: fields
      };
      var submit = form.querySelector('button[type="submit"], input[type="submit"]');
      if (submit) entry.submitSelector = selectorOf(submit);
      forms.push(entry);
    }
    return {
      url: location.href,
      title: document.title,
      interactiveElements: interactive.slice(0, 100),
      forms: forms.slice(0, 10),
      navigationLinks: navigation.slice(0, 50),
      structureSummary: {
        hasSearch: document.querySelector('input[type="search"], [role="search"], .search') !== null,
        hasForms: formElements.length > 0,
        hasNavigation: document.querySelector('nav, [role="navigation"]') !== null,
        hasMainContent: document.querySelector('main, article, [role="main"]') !== null,
        hasModals: document.querySelector('[role="dialog"], .modal, [aria-modal="true"]') !== null
      }
    };
  }

  // ---- operations ----

  function failure(error) {
    return { success: false, error: error };
  }

  function messageOr(e, fallback) {
    return (e && e.message) || fallback;
  }

  function guarded(fallback, body) {
    try {
      return body();
    } catch (e) {
      return failure(messageOr(e, fallback));
    }
  }

  function click(p) {
    return guarded('Click failed', function () {
      var el = document.querySelector(p.selector);
      if (!el) return failure('Element not found: ' + p.selector);
      if (!isVisible(el)) return failure('Element is not visible');
      el.click();
      return { success: true };
    });
  }

  function clickCoordinates(p) {
    return guarded('Click failed', function () {
      var el = deepElementAt(p.x, p.y);
      if (!el) return failure('No element at coordinates (' + p.x + ', ' + p.y + ')');
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true,
        clientX: p.x, clientY: p.y }));
      return { success: true };
    });
  }

  function fill(p) {
    return guarded('Fill failed', function () {
      var el = deepQuery(p.selector);
      if (!el) return failure('Element not found: ' + p.selector);
      el.focus();
      el.value = p.value;
      el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      el.dispatchEvent(new Event('change', { bubbles: true, composed: true }));
      return { success: true };
    });
  }

  function type(p) {
    return guarded('Type failed', function () {
      var el = deepActiveElement();
      // A missing text is the caller's mistake, not the word "undefined" to type.
      if (!p || typeof p.text !== 'string') return failure('No text to type');
      if (!el || !('value' in el)) return failure('No active input element');
      var text = p.text;
      for (var i = 0; i < text.length; i++) {
        var ch = text[i];
        var options = { key: ch, bubbles: true, composed: true };
        el.dispatchEvent(new KeyboardEvent('keydown', options));
        el.dispatchEvent(new KeyboardEvent('keypress', options));
        el.value += ch;
        el.dispatchEvent(new InputEvent('input', { data: ch, bubbles: true, composed: true }));
        el.dispatchEvent(new KeyboardEvent('keyup', options));
      }
      return { success: true };
    });
  }

  function pressKey(p) {
    return guarded('Key press failed', function () {
      var m = p.modifiers || {};
      var options = { key: p.key, code: p.key, bubbles: true, cancelable: true, composed: true,
        ctrlKey: !!m.ctrl, altKey: !!m.alt, shiftKey: !!m.shift, metaKey: !!m.meta };
      var target = deepActiveElement() || document.body;
      target.dispatchEvent(new KeyboardEvent('keydown', options));
      target.dispatchEvent(new KeyboardEvent('keyup', options));
      return { success: true };
    });
  }

  function hover(p) {
    return guarded('Hover failed', function () {
      var el = document.querySelector(p.selector);
      if (!el) return failure('Element not found: ' + p.selector);
      el.dispatchEvent(new MouseEvent('mouseenter', { bubbles: true }));
      el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      return { success: true };
    });
  }

  function scroll(p) {
    return guarded('Scroll failed', function () {
      var direction = p.direction || 'down';
      var amount = p.amount || 500;
      var target = window;
      if (p.selector) {
        target = document.querySelector(p.selector);
        if (!target) return failure('Scroll target not found: ' + p.selector);
      }
      var options = { behavior: 'smooth' };
      if (direction === 'up') options.top = -amount;
      else if (direction === 'down') options.top = amount;
      else if (direction === 'left') options.left = -amount;
      else if (direction === 'right') options.left = amount;
      target.scrollBy(options);
      return { success: true };
    });
  }

  function focus(p) {
    return guarded('Focus failed', function () {
      var el = document.querySelector(p.selector);
      if (!el) return failure('Element not found: ' + p.selector);
      el.focus();
      return { success: true };
    });
  }

  function select(p) {
    return guarded('Select failed', function () {
      var el = document.querySelector(p.selector);
      if (!el || el.tagName !== 'SELECT') return failure('Select element not found: ' + p.selector);
      var values = p.values || [];
      if (el.multiple) {
        for (var i = 0; i < el.options.length; i++) {
          el.options[i].selected = values.indexOf(el.options[i].value) >= 0;
        }
      } else {
        el.value = values.length > 0 ? values[0] : '';
      }
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { success: true };
    });
  }

  function queryElements(p) {
    try {
      var matches = document.querySelectorAll(p.selector);
      var elements = [];
      for (var i = 0; i < matches.length; i++) {
        var el = matches[i];
        var style = window.getComputedStyle(el);
        var rect = el.getBoundingClientRect();
        var item = {
          selector: selectorOf(el),
          tagName: el.tagName.toLowerCase(),
          text: (el.textContent || '').slice(0, 100),
          visible: style.display !== 'none' && style.visibility !== 'hidden' &&
            rect.width > 0 && rect.height > 0,
          enabled: !el.hasAttribute('disabled') && el.getAttribute('aria-disabled') !== 'true',
          boundingRect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height }
        };
        var attributes = {};
        var any = false;
        var names = ['id', 'class', 'aria-label', 'role'];
        for (var n = 0; n < names.length; n++) {
          if (el.hasAttribute(names[n])) {
            attributes[names[n]] = el.getAttribute(names[n]);
            any = true;
          }
        }
        if (any) item.attributes = attributes;
        elements.push(item);
      }
      return { found: elements.length > 0, elements: elements, count: elements.length };
    } catch (e) {
      return { found: false, elements: [], count: 0, error: messageOr(e, 'Query failed') };
    }
  }

  function getSelection() {
    var selection = window.getSelection();
    return selection ? selection.toString() : '';
  }

  var commands = {
    getPageContent: function () { return getPageContent(); },
    getDOMSnapshot: function () { return getDOMSnapshot(); },
    getSelection: function () { return getSelection(); },
    click: click,
    clickCoordinates: clickCoordinates,
    fill: fill,
    type: type,
    pressKey: pressKey,
    hover: hover,
    scroll: scroll,
    focus: focus,
    select: select,
    queryElements: queryElements
  };

  function exec(command, params) {
    try {
      if (!Object.prototype.hasOwnProperty.call(commands, command)) {
        return stringify({ error: 'Unknown command: ' + command });
      }
      return stringify(commands[command](params || {}));
    } catch (e) {
      try {
        return stringify({ error: messageOr(e, 'Command execution failed') });
      } catch (ignored) {
        return '{"error":"Command execution failed"}';
      }
    }
  }

  Object.defineProperty(window, '__qv_exec', {
    value: exec,
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
